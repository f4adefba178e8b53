// Helpers shared by the App's command files (internal to the app module).
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "filter/matcher.h"
#include "remote/sftp_dest.h"

namespace qs::app {

// Connection options of every SSH connection the App makes: the known-hosts
// file in the configuration folder.
Result<remote::ConnectOptions> SSHConnectOptions();

// Connects to an SFTP server with the given settings.
Result<std::unique_ptr<remote::SFTPDest>> ConnectSFTP(const std::string& host, int port, const std::string& user,
                                                      const std::string& password, const std::string& root,
                                                      filter::Matcher matcher = filter::Matcher());

}  // namespace qs::app
