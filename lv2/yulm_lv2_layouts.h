// The bundle's four plug-ins: one URI and one channel layout each, and the
// port order they share. The bridge and the Turtle generator both read this
// table, so a URI, a channel name or a port index is named in one place.
// Port order: the inputs, then the outputs, then one control input for each
// parameter of the plug-in's description, in the description's order, then
// the bypass control (lv2:enabled). Header only; needs no C++ runtime.
#ifndef YULM_LV2_LAYOUTS_H
#define YULM_LV2_LAYOUTS_H

namespace yulmlv2 {

// Equal zero-terminated texts. A loop of our own rather than strcmp: the
// bridge imports no C-library function beyond the pinned ones.
inline bool sameText(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

struct Layout {
    const char *uri;
    const char *title;      // appended to the effect's name: "YULM IT Lowpass (stereo)"
    int channels;
    const char *names[8];   // channel names, in the interleaved order of the engine's blocks
    // The port-groups class of the input and output groups, and each
    // channel's designation in it (pg: names); none for mono, whose one
    // port needs no grouping.
    const char *group;
    const char *designations[8];
};

// Channel orders are those of WAV files (front left, front right, centre,
// LFE, back, side), so a surround file reaches the ports in its own order;
// the designations tell hosts that place channels by name which is which.
inline constexpr Layout kLayouts[] = {
    {"urn:yulm:lowpass:mono", "mono", 1, {"Mono"}, nullptr, {}},
    {"urn:yulm:lowpass:stereo", "stereo", 2, {"Left", "Right"}, "pg:StereoGroup", {"pg:left", "pg:right"}},
    {"urn:yulm:lowpass:5.1", "5.1", 6, {"Left", "Right", "Centre", "LFE", "Left back", "Right back"},
     "pg:FivePointOneGroup",
     {"pg:left", "pg:right", "pg:center", "pg:lowFrequencyEffects", "pg:rearLeft", "pg:rearRight"}},
    {"urn:yulm:lowpass:7.1", "7.1", 8,
     {"Left", "Right", "Centre", "LFE", "Left back", "Right back", "Left side", "Right side"},
     "pg:SevenPointOneGroup",
     {"pg:left", "pg:right", "pg:center", "pg:lowFrequencyEffects", "pg:rearLeft", "pg:rearRight", "pg:sideLeft",
      "pg:sideRight"}},
};
inline constexpr int kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];
inline constexpr int kMaxChannels = 8;
// The most parameters of a description the bridge offers as control ports.
inline constexpr int kMaxParameters = 16;

// The plug-in library shipped inside the bundle, next to the bridge.
inline constexpr const char *kPluginFile = "libyulm_lowpass.so";

inline const Layout *findLayout(const char *uri) {
    for (const Layout &l : kLayouts)
        if (uri && sameText(l.uri, uri)) return &l;
    return nullptr;
}

inline int inputPort(const Layout &, int channel) { return channel; }
inline int outputPort(const Layout &l, int channel) { return l.channels + channel; }
inline int controlPort(const Layout &l, int parameter) { return 2 * l.channels + parameter; }
// The bypass control follows the description's parameters.
inline int enabledPort(const Layout &l, int parameters) { return controlPort(l, parameters); }

}  // namespace yulmlv2

#endif
