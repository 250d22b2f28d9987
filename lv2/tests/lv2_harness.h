// A small LV2 host over lilv for the bridge's tests and benchmark: the world
// loaded from LV2_PATH (the build's lv2/ folder), the URID map and options
// features (bufsz:maxBlockLength when asked for), and an instance with its
// ports connected by layout. Everything here runs outside the watched run().
#ifndef YULM_LV2_HARNESS_H
#define YULM_LV2_HARNESS_H

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "yulm_lv2_layouts.h"

namespace lv2test {

class UridMap {
public:
    UridMap() {
        mFeature.URI = LV2_URID__map;
        mFeature.data = &mMap;
        mMap.handle = this;
        mMap.map = [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
            auto &ids = static_cast<UridMap *>(h)->mIds;
            auto it = ids.find(uri);
            if (it != ids.end()) return it->second;
            const LV2_URID id = static_cast<LV2_URID>(ids.size() + 1);
            ids.emplace(uri, id);
            return id;
        };
    }
    UridMap(const UridMap &) = delete;
    LV2_URID map(const char *uri) { return mMap.map(this, uri); }
    const LV2_Feature *feature() const { return &mFeature; }
    LV2_URID_Map *mapper() { return &mMap; }

private:
    std::map<std::string, LV2_URID> mIds;
    LV2_URID_Map mMap{};
    LV2_Feature mFeature{};
};

// The plug-ins as lilv sees them. One per process: lilv's world is not cheap.
class World {
public:
    World() : mWorld(lilv_world_new()) {
        lilv_world_load_all(mWorld);
        mPlugins = lilv_world_get_all_plugins(mWorld);
    }
    ~World() { lilv_world_free(mWorld); }
    World(const World &) = delete;

    LilvWorld *world() { return mWorld; }
    const LilvPlugin *plugin(const char *uri) {
        LilvNode *n = lilv_new_uri(mWorld, uri);
        const LilvPlugin *p = lilv_plugins_get_by_uri(mPlugins, n);
        lilv_node_free(n);
        return p;
    }
    UridMap &urids() { return mUrids; }

private:
    LilvWorld *mWorld;
    const LilvPlugins *mPlugins;
    UridMap mUrids;
};

// An instance of one layout with its own channel buffers (or, inPlace, one
// buffer per channel shared by input and output), controls (the bypass one
// among them) at their defaults. maxBlock > 0 passes bufsz:maxBlockLength.
class Instance {
public:
    Instance(World &w, const yulmlv2::Layout &layout, double rate, uint32_t frames, bool inPlace = false,
             int32_t maxBlock = 0)
        : mLayout(layout), mIn(layout.channels, std::vector<float>(frames)),
          mOut(inPlace ? 0 : layout.channels, std::vector<float>(frames)) {
        mMaxBlock = maxBlock;
        const LV2_Options_Option opts[] = {
            {LV2_OPTIONS_INSTANCE, 0, w.urids().map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
             w.urids().map(LV2_ATOM__Int), &mMaxBlock},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        const LV2_Feature options{LV2_OPTIONS__options, const_cast<LV2_Options_Option *>(opts)};
        const LV2_Feature *withOptions[] = {w.urids().feature(), &options, nullptr};
        const LV2_Feature *without[] = {nullptr};
        const LilvPlugin *p = w.plugin(layout.uri);
        if (p) mInstance = lilv_plugin_instantiate(p, rate, maxBlock > 0 ? withOptions : without);
        if (!mInstance) return;
        const uint32_t ports = lilv_plugin_get_num_ports(p);
        mControls.assign(ports - 2 * layout.channels, 0.0f);
        std::vector<float> mins(ports), maxs(ports), defs(ports);
        lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
        for (size_t i = 0; i < mControls.size(); ++i) {
            mControls[i] = defs[yulmlv2::controlPort(layout, int(i))];
            lilv_instance_connect_port(mInstance, yulmlv2::controlPort(layout, int(i)), &mControls[i]);
        }
        connect(0);
    }
    ~Instance() {
        if (mInstance) lilv_instance_free(mInstance);
    }
    Instance(const Instance &) = delete;

    bool ok() const { return mInstance != nullptr; }
    // Points every audio port at frame `offset` of its buffer.
    void connect(uint32_t offset) {
        for (int c = 0; c < mLayout.channels; ++c) {
            lilv_instance_connect_port(mInstance, yulmlv2::inputPort(mLayout, c), mIn[c].data() + offset);
            lilv_instance_connect_port(mInstance, yulmlv2::outputPort(mLayout, c), out(c) + offset);
        }
    }
    void run(uint32_t frames) { lilv_instance_run(mInstance, frames); }
    void activate() { lilv_instance_activate(mInstance); }
    float &control(int parameter) { return mControls[parameter]; }
    // The bypass control (lv2:enabled), the last control port.
    float &enabled() { return mControls.back(); }
    float *in(int c) { return mIn[c].data(); }
    float *out(int c) { return mOut.empty() ? mIn[c].data() : mOut[c].data(); }
    int channels() const { return mLayout.channels; }

private:
    const yulmlv2::Layout &mLayout;
    LilvInstance *mInstance = nullptr;
    int32_t mMaxBlock = 0;
    std::vector<std::vector<float>> mIn, mOut;
    std::vector<float> mControls;
};

}  // namespace lv2test

#endif
