// The description rules, one row each: the record's rules first, then the
// parameter rows' rules, each row with its severity and the function that
// words what it finds. A rule whose fields another rule already found unusable
// keeps quiet (a name that is not terminated is not also called empty).
#include "yulm_description_rules.h"

#include <regex.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "yulm_tool.h"

namespace yulmtool {

namespace {

using Out = std::vector<std::string>;
using yulmhost::Plugin;

// Runs two tables of check functions over a loaded plug-in's description and collects their
// messages. Each check only appends text to a list, and an empty list means nothing was found; the
// severity comes from the table row, so a check cannot choose it. One driver passes the whole
// record to its rules, the other passes each parameter in index order and puts the parameter's
// number and name before the text. A last function joins both results into plain strings, record
// first.
bool terminated(const char *field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

// ------------------------------------------------------------ the record

void effectName(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    if (!terminated(d.name, sizeof d.name)) out->push_back("the effect name is not terminated inside its 32-byte field");
    else if (d.name[0] == '\0') out->push_back("the effect name is empty");
}

void nameZeroFilled(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    const void *nul = std::memchr(d.name, 0, sizeof d.name);
    // A name without terminator or an empty one is left to effectName.
    if (!nul || d.name[0] == '\0') return;
    for (size_t i = static_cast<size_t>(static_cast<const char *>(nul) - d.name); i < sizeof d.name; ++i)
        if (d.name[i]) {
            // Only the first stray byte is reported. For a name of four letters the terminator is
            // byte 4, so the earliest possible report is byte 5.
            out->push_back("the name field is not zero-filled after its terminator (byte " + std::to_string(i) + ")");
            return;
        }
}

// Each row names a field by its place in the record, its address and its size, so single words,
// arrays and the link pointer go through the same byte loop.
void reservedZero(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    struct Word {
        const char *what;
        const void *at;
        size_t size;
    };
    const Word reserved[] = {
        {"reserved word after version", &d.reserved0, sizeof d.reserved0},
        {"reserved word after create", &d.reserved1, sizeof d.reserved1},
        {"reserved word after read", &d.reserved2, sizeof d.reserved2},
        {"reserved words after getParameter", d.reserved3, sizeof d.reserved3},
        {"list link", &d.link, sizeof d.link},
        {"reserved word before type", &d.reserved4, sizeof d.reserved4},
        {"reserved words after size", d.reserved5, sizeof d.reserved5},
    };
    for (const Word &w : reserved) {
        const unsigned char *b = static_cast<const unsigned char *>(w.at);
        for (size_t i = 0; i < w.size; ++i)
            if (b[i]) {
                // The offset counts from the start of the whole record, not of the field. The
                // pointers lead into d itself, which is why d must come by reference.
                size_t off = static_cast<size_t>(b + i - reinterpret_cast<const unsigned char *>(&d));
                out->push_back(std::string("the ") + w.what + " is not zero (byte " + std::to_string(off) + ")");
                // Leaves the byte loop only: one message per field, and the remaining fields are
                // still checked.
                break;
            }
    }
}

// A unit begins with the host's base part, so a smaller size could not hold even that.
void unitSize(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    if (d.size < sizeof(YULM::DSPUnitBase))
        out->push_back("size " + std::to_string(d.size) + " does not cover the host's base part (" +
                       std::to_string(sizeof(YULM::DSPUnitBase)) + " bytes)");
}

void parameterCount(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    // The count is judged before the table pointer, so a count of 300 without a table gives one
    // message, not two.
    if (d.numParameters < 0 || d.numParameters > 256)
        out->push_back("numParameters is " + std::to_string(d.numParameters) + " (0 to 256 expected)");
    else if (d.numParameters > 0 && !d.paramDesc)
        out->push_back("numParameters is " + std::to_string(d.numParameters) + " but there is no table");
}

// Kept apart from parameterCount because a row has a single severity, and this case is only a
// note.
void tableWithoutCount(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    if (d.numParameters == 0 && d.paramDesc) out->push_back("a parameter table is given with numParameters 0");
}

// The tests are independent, so one record can give up to four messages. The parameter callbacks
// are needed only when there are parameters.
void callbacks(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    if (!d.create) out->push_back("no create callback");
    if (!d.read) out->push_back("no read callback");
    if (!d.setParameter && d.numParameters > 0) out->push_back("no setParameter callback");
    if (!d.getParameter && d.numParameters > 0) out->push_back("no getParameter callback");
}

void resetCallback(const YULM_DSP_DESCRIPTION_EX &d, Out *out) {
    if (!d.reset) out->push_back("no reset callback");
}

struct RecordRule {
    Severity severity;
    // Appends one string per problem and leaves the list alone when there is none.
    void (*find)(const YULM_DSP_DESCRIPTION_EX &d, Out *out);
};

// Findings come out in row order, so moving a row reorders the report.
const RecordRule kRecordRules[] = {
    {Severity::Fault, effectName},
    {Severity::Note, nameZeroFilled},
    {Severity::Fault, reservedZero},
    {Severity::Fault, unitSize},
    {Severity::Fault, parameterCount},
    {Severity::Note, tableWithoutCount},
    {Severity::Fault, callbacks},
    {Severity::Note, resetCallback},
};

// ------------------------------------------------------- the parameters

constexpr size_t kHelpLimit = 4096;

// Copies at most kHelpLimit bytes, so reading stops even where no terminator follows. A missing
// text becomes an empty string, which the two help-text comparisons skip.
std::string helpText(const YULM_DSP_PARAMETERDESC &p) {
    return p.description ? std::string(p.description, strnlen(p.description, kHelpLimit)) : std::string();
}

// Unnamed arguments are unused here; they keep the signature that the table's function pointer
// needs.
void parameterName(const Plugin &, const YULM_DSP_PARAMETERDESC &p, int, Out *out) {
    if (!terminated(p.name, sizeof p.name)) out->push_back("the name is not terminated inside its 16-byte field");
    else if (p.name[0] == '\0') out->push_back("the name is empty");
}

// An empty label is accepted, unlike an empty name.
void parameterLabel(const Plugin &, const YULM_DSP_PARAMETERDESC &p, int, Out *out) {
    if (!terminated(p.label, sizeof p.label)) out->push_back("the label is not terminated inside its 16-byte field");
}

void helpPresent(const Plugin &, const YULM_DSP_PARAMETERDESC &p, int, Out *out) {
    // A length equal to the limit means no terminator was met, so 4095 characters is the longest
    // text that passes. An empty but present text passes too.
    if (!p.description) out->push_back("no help text");
    else if (strnlen(p.description, kHelpLimit) == kHelpLimit)
        out->push_back("the help text is not terminated within " + std::to_string(kHelpLimit) + " bytes");
}

void range(const Plugin &, const YULM_DSP_PARAMETERDESC &p, int, Out *out) {
    // Finiteness comes first because comparisons with NaN are false, and a NaN bound would slip
    // through the tests below. Equal min and max are allowed, as is a default on either bound.
    if (!std::isfinite(p.min) || !std::isfinite(p.max) || !std::isfinite(p.defaultValue))
        out->push_back("min, max and default must be finite (" + numf(p.min) + ", " + numf(p.max) + ", " +
                       numf(p.defaultValue) + ")");
    else if (p.min > p.max) out->push_back("min " + numf(p.min) + " is above max " + numf(p.max));
    else if (p.defaultValue < p.min || p.defaultValue > p.max)
        out->push_back("the default " + numf(p.defaultValue) + " is outside " + numf(p.min) + " to " + numf(p.max));
}

void uniqueName(const Plugin &plugin, const YULM_DSP_PARAMETERDESC &, int i, Out *out) {
    // Looking only at earlier parameters reports a pair once, at the later one. With three equal
    // names, index 1 gives one message and index 2 gives two.
    for (int j = 0; j < i; ++j)
        if (plugin.parameterName(j) == plugin.parameterName(i))
            out->push_back("the same name as parameter " + std::to_string(j) + "; only the index reaches it");
}

// "1.0 to 22000.0" and "Default = 5000.0" in the help texts, compiled once.
struct HelpPatterns {
    regex_t range, deflt;
    // False when the pattern did not compile; the matching rule then stays quiet instead of using
    // an unusable regex_t.
    bool haveRange, haveDefault;
    HelpPatterns() {
        // Groups 1 and 4 hold the two numbers, while 2 and 5 are their optional fractions and 3 is
        // the separator. "1..10" matches as well as "1.0 to 22000.0".
        haveRange = regcomp(&range, "(-?[0-9]+(\\.[0-9]+)?)[[:space:]]*(to|\\.\\.)[[:space:]]*(-?[0-9]+(\\.[0-9]+)?)",
                            REG_EXTENDED | REG_ICASE) == 0;
        haveDefault = regcomp(&deflt, "default[[:space:]]*[=:]?[[:space:]]*(-?[0-9]+(\\.[0-9]+)?)",
                              REG_EXTENDED | REG_ICASE) == 0;
    }
};
const HelpPatterns &helpPatterns() {
    // Built on the first call and shared by all later ones; C++ guarantees a single initialisation
    // even if threads race.
    static const HelpPatterns patterns;
    return patterns;
}

// The group must have taken part in the match, since an unmatched one has offset -1. Callers ask
// only for groups that every match fills.
std::string group(const std::string &text, const regmatch_t &m) {
    return text.substr(static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
}

bool differs(double stated, float actual) {
    // The tolerance is absolute up to 1 and relative above, about 0.022 at 22000. It absorbs float
    // rounding: a stated 0.1 differs from the float by about 1.5e-9. For NaN or infinity the
    // comparison is false, so these are left to the range rule.
    return std::fabs(stated - actual) > 1e-6 * std::max(1.0, std::fabs(static_cast<double>(actual)));
}

void helpStatesRange(const Plugin &, const YULM_DSP_PARAMETERDESC &p, int, Out *out) {
    const HelpPatterns &re = helpPatterns();
    std::string help = helpText(p);
    regmatch_t m[6];
    // Six slots hold the whole match and five groups. The search is not anchored, so the leftmost
    // range in the text is the one compared.
    if (help.empty() || !re.haveRange || regexec(&re.range, help.c_str(), 6, m, 0) != 0) return;
    std::string lo = group(help, m[1]), hi = group(help, m[4]);
    // The numbers stay strings so that the message can quote them as the help text has them.
    if (differs(std::strtod(lo.c_str(), nullptr), p.min) || differs(std::strtod(hi.c_str(), nullptr), p.max))
        out->push_back("the help text states the range " + lo + " to " + hi + ", the descriptor " + numf(p.min) +
                       " to " + numf(p.max));
}

void helpStatesDefault(const Plugin &, const YULM_DSP_PARAMETERDESC &p, int, Out *out) {
    const HelpPatterns &re = helpPatterns();
    std::string help = helpText(p);
    regmatch_t m[6];
    // Help without a stated default is no finding; the rule only compares what the text claims.
    if (help.empty() || !re.haveDefault || regexec(&re.deflt, help.c_str(), 6, m, 0) != 0) return;
    std::string v = group(help, m[1]);
    if (differs(std::strtod(v.c_str(), nullptr), p.defaultValue))
        out->push_back("the help text states the default " + v + ", the descriptor " + numf(p.defaultValue));
}

struct ParameterRule {
    Severity severity;
    // Gets the whole plug-in and the index besides the row, because uniqueName has to look at
    // other parameters.
    void (*find)(const Plugin &plugin, const YULM_DSP_PARAMETERDESC &p, int index, Out *out);
};

// The help comparisons are notes: a mismatch there concerns the wording, while the rows above
// check the descriptor's own fields.
const ParameterRule kParameterRules[] = {
    {Severity::Fault, parameterName},
    {Severity::Fault, parameterLabel},
    {Severity::Fault, helpPresent},
    {Severity::Fault, range},
    {Severity::Fault, uniqueName},
    {Severity::Note, helpStatesRange},
    {Severity::Note, helpStatesDefault},
};

}  // namespace

std::vector<Finding> recordFindings(const Plugin &plugin) {
    std::vector<Finding> findings;
    for (const RecordRule &rule : kRecordRules) {
        // A fresh list for each rule, so its texts can be paired with that rule's severity.
        Out texts;
        rule.find(plugin.description(), &texts);
        for (std::string &t : texts) findings.push_back({rule.severity, std::move(t)});
    }
    return findings;
}

std::vector<Finding> parameterFindings(const Plugin &plugin) {
    std::vector<Finding> findings;
    for (int i = 0; i < plugin.parameterCount(); ++i) {
        // Gives a prefix such as: parameter 2 ("Resonance"): and the rule's text follows it. The
        // name goes through printable because it comes from the plug-in.
        std::string who = "parameter " + std::to_string(i) + " (\"" + printable(plugin.parameterName(i)) + "\"): ";
        for (const ParameterRule &rule : kParameterRules) {
            Out texts;
            rule.find(plugin, *plugin.parameterDesc(i), i, &texts);
            for (const std::string &t : texts) findings.push_back({rule.severity, who + t});
        }
    }
    return findings;
}

std::vector<std::string> lintNotes(const Plugin &plugin) {
    std::vector<std::string> notes;
    // Both lists are built before the loop starts and live until it ends. Severity is dropped, so
    // faults and notes look alike to the caller.
    for (const std::vector<Finding> &list : {recordFindings(plugin), parameterFindings(plugin)})
        for (const Finding &f : list) notes.push_back(f.text);
    return notes;
}

}  // namespace yulmtool
