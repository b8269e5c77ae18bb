/*
 * Turns a list of operation names into rules and decides, call by call, which operations are to
 * fail. ParseFailList resolves each name to its operation number, the same number by which
 * FailInjector indexes its counts. SetRules replaces rules and counts together, so occurrences are
 * numbered from the latest SetRules.
 */
#include "platform/corapi/fail_injection.h"

#include "platform/corapi/operations.h"
#include "platform/corapi/text_fields.h"

namespace corapi {

namespace {

// A positive decimal number of at most 9 digits; 0 when it is none.
int ParseOccurrence(const std::string &s)
{
    uint32_t n = 0;
    return ParseDecimal(s, 0, 999999999, 9, &n) ? static_cast<int>(n) : 0;
}

} // namespace

std::vector<FailRule> ParseFailList(const std::string &text, std::vector<std::string> *errors)
{
    std::vector<FailRule> rules;
    size_t start = 0;
    // With <=, a text ending in a comma gets one last, empty entry, which is skipped; start then
    // becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string entry = Trim(text.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty())
            continue;
        std::string name = entry;
        int occurrence = 0;
        size_t hash = entry.find('#');
        if (hash != std::string::npos) {
            name = Trim(entry.substr(0, hash));
            occurrence = ParseOccurrence(Trim(entry.substr(hash + 1)));
            // "#0" is rejected too, because a stored 0 would make the rule match every call.
            if (occurrence == 0) {
                if (errors)
                    errors->push_back("'" + entry + "': the occurrence after '#' must be a " +
                                      "number from 1");
                continue;
            }
        }
        int operation = OperationByName(name);
        if (operation == 0) {
            if (errors)
                errors->push_back("'" + entry + "': no operation of that name");
            continue;
        }
        rules.push_back({operation, occurrence});
    }
    return rules;
}

void FailInjector::SetRules(std::vector<FailRule> rules)
{
    rules_ = std::move(rules);
    calls_.assign(kOperationCount, 0);
}

bool FailInjector::ShouldFail(int operation)
{
    if (operation <= 0 || operation >= kOperationCount)
        return false;
    // Before the first SetRules the counts are empty, so they are sized here before being indexed.
    if (calls_.size() != static_cast<size_t>(kOperationCount))
        calls_.assign(kOperationCount, 0);
    // Counted even when no rule matches: with "CorBufferNew#2", call 1 passes, 2 fails, 3 passes.
    int call = ++calls_[operation];
    for (const FailRule &rule : rules_)
        if (rule.operation == operation && (rule.occurrence == 0 || rule.occurrence == call))
            return true;
    return false;
}

} // namespace corapi
