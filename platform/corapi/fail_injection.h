// Failure injection for end-to-end tests: TAPCAL_CORAPI_FAIL names the
// operations that return a failure status instead of doing their work, as a
// comma-separated list of names, each optionally followed by "#n" to fail
// only its n-th call (counted from when the list was read), for instance
// "CorXferWait,CorBufferNew#2".
#pragma once

#include <string>
#include <vector>

namespace corapi {

struct FailRule {
    int operation = 0;  // see operations.h
    int occurrence = 0; // 0: every call
};

// Parses a list; entries that are not understood are left out and described
// in *errors (one text per entry). Spaces around entries are ignored; empty
// entries are skipped.
std::vector<FailRule> ParseFailList(const std::string &text, std::vector<std::string> *errors);

// Counts the calls of each operation and tells which ones fail.
class FailInjector {
  public:
    void SetRules(std::vector<FailRule> rules); // also restarts the counts
    // Counts one call of operation; true when this call is to fail.
    bool ShouldFail(int operation);

  private:
    std::vector<FailRule> rules_;
    std::vector<int> calls_;
};

} // namespace corapi
