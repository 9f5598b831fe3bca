// The command line of zelkin-review, kept apart from main() so tests can run it.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace zelkin::review {

enum ExitStatus : int {
  kMatch = 0,        // the chain ends at the reported fingerprint (or none was given to compare)
  kMismatch = 1,     // the bundle is well formed but its chain ends elsewhere
  kUsage = 2,        // wrong arguments
  kBadBundle = 3,    // the file cannot be read or is not a sound bundle
  kCannotWrite = 4,  // the pictures could not be written to the folder asked for
};

int runReview(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace zelkin::review
