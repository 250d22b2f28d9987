// The rules a plug-in's description record and parameter table are held to,
// in one table with one sentence per broken rule: `yulm info` prints every
// finding as a lint note, `yulm validate` fails on the faults among them and
// notes the rest, in the same words. The rules read the records only; they
// call no plug-in code.
#ifndef YULM_DESCRIPTION_RULES_H
#define YULM_DESCRIPTION_RULES_H

#include <string>
#include <vector>

#include "yulm_host.h"

namespace yulmtool {

enum class Severity {
    Fault,  // a host cannot rely on the record: validate fails
    Note,   // worth knowing, harmless to a host
};

struct Finding {
    Severity severity;
    std::string text;
};

// The record's own fields: name, reserved words, size, parameter count, callbacks.
std::vector<Finding> recordFindings(const yulmhost::Plugin &plugin);
// Each row of the parameter table, as "parameter I ("NAME"): ..." sentences.
std::vector<Finding> parameterFindings(const yulmhost::Plugin &plugin);

}  // namespace yulmtool

#endif
