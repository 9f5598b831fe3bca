// zelkin-review: checks a dispute bundle against the fingerprint a laptop reported.
#include <iostream>
#include <string>
#include <vector>

#include "review_cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zelkin::review::runReview(args, std::cout, std::cerr);
}
