// A reader of a version kept under a key prefix of an S3 bucket.
#pragma once

#include <memory>
#include <string>

#include "restore/reader.h"
#include "s3/client.h"

namespace qs::restore {

// A reader of the objects under root ("<prefix>/<project>/<version>"). A
// version with no object and no index gives VersionMissingError; nothing
// is written to the bucket.
Result<VersionReaderPtr> OpenS3Version(std::shared_ptr<s3::Client> client, const std::string& root);

}  // namespace qs::restore
