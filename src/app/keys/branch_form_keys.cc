// Writes the keys of the branch edit form that the backend reads, as a JSON
// array, to the file named by its one argument. The build runs it so that the
// page's tests can check that its settings form sends exactly these keys.
#include <cstdio>

#include "app/types.h"
#include "common/files.h"
#include "common/json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
    return 2;
  }
  const std::string text = qs::MarshalIndent(qs::ArrayJson(qs::app::BranchUpdateKeys())) + "\n";
  if (qs::Error err = qs::ReplaceFile(argv[1], text, 0644)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
