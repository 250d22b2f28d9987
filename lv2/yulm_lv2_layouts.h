// The bundle's four plug-ins: one URI and one channel layout each, and the
// port order they share. The bridge and the Turtle generator both read this
// table, so a URI, a channel name or a port index is named in one place.
// Port order: the inputs, then the outputs, then one control input for each
// parameter of the plug-in's description, in the description's order.
#ifndef YULM_LV2_LAYOUTS_H
#define YULM_LV2_LAYOUTS_H

#include <cstring>

namespace yulmlv2 {

struct Layout {
    const char *uri;
    const char *title;      // appended to the effect's name: "YULM IT Lowpass (stereo)"
    int channels;
    const char *names[8];   // channel names, in the interleaved order of the engine's blocks
};

// Channel orders are those of WAV files (front left, front right, centre,
// LFE, back, side), so a surround file reaches the ports in its own order.
inline constexpr Layout kLayouts[] = {
    {"urn:yulm:lowpass:mono", "mono", 1, {"Mono"}},
    {"urn:yulm:lowpass:stereo", "stereo", 2, {"Left", "Right"}},
    {"urn:yulm:lowpass:5.1", "5.1", 6, {"Left", "Right", "Centre", "LFE", "Left back", "Right back"}},
    {"urn:yulm:lowpass:7.1", "7.1", 8,
     {"Left", "Right", "Centre", "LFE", "Left back", "Right back", "Left side", "Right side"}},
};
inline constexpr int kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];
inline constexpr int kMaxChannels = 8;

// The plug-in library shipped inside the bundle, next to the bridge.
inline constexpr const char *kPluginFile = "libyulm_lowpass.so";

inline const Layout *findLayout(const char *uri) {
    for (const Layout &l : kLayouts)
        if (uri && std::strcmp(l.uri, uri) == 0) return &l;
    return nullptr;
}

inline int inputPort(const Layout &, int channel) { return channel; }
inline int outputPort(const Layout &l, int channel) { return l.channels + channel; }
inline int controlPort(const Layout &l, int parameter) { return 2 * l.channels + parameter; }

}  // namespace yulmlv2

#endif
