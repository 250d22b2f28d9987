// Which plug-in file a yulm command uses: the one named (PLUGIN operand or
// --plugin FILE), else the first libyulm_lowpass.so in YULM_PLUGIN_PATH's
// folders, the folder the tool was installed beside, or the tool's own folder
// (a build tree). One order for every command; the help texts quote it.
#ifndef YULM_LOCATE_H
#define YULM_LOCATE_H

#include <string>
#include <vector>

namespace yulmtool {

extern const char *const kPluginFileName;  // "libyulm_lowpass.so"
// The lookup order, as a help paragraph.
extern const char *const kPluginLookupHelp;

// The search without an explicit path. Empty when no folder has the file;
// *looked (when given) then lists the folders tried, in order.
std::string findPlugin(std::vector<std::string> *looked = nullptr);

// Takes the plug-in from a command's operands: with rest + 1 of them the first
// is the plug-in (and is removed), with rest the plug-in is flagPath when set
// (--plugin) or else the search's find. Any other count, or a PLUGIN operand
// beside --plugin, is a usage error; a search that finds nothing is a plug-in
// error. Prints why and returns the exit code; EXIT_OK with *path set.
int pickPlugin(const char *command, std::vector<std::string> *operands, size_t rest, const char *restNames,
               const std::string &flagPath, std::string *path);

}  // namespace yulmtool

#endif
