// UTF-8 text as the wide (UTF-16) text that the Win32 W calls take: file and
// library names are UTF-8 on every platform of the layer. Short texts are
// converted on the stack, longer ones into plain malloc (the platform's
// bookkeeping, never pool memory), freed when the object goes.
#ifndef YULM_OS_WIDE_H
#define YULM_OS_WIDE_H

#include <cstdlib>

#include "yulm_os_windows.h"

namespace YULM {
namespace os {

class WideText {
public:
    // Null get() iff utf8 is not valid UTF-8 or the memory for a long text
    // cannot be had.
    explicit WideText(const char *utf8) : mText(nullptr) {
        const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
        if (units <= 0) return;
        wchar_t *into = mLocal;
        if (units > kLocalUnits) {
            into = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(units)));
            if (!into) return;
        }
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, into, units) == units) {
            mText = into;
        } else if (into != mLocal) {
            std::free(into);
        }
    }
    ~WideText() {
        if (mText && mText != mLocal) std::free(mText);
    }
    WideText(const WideText &) = delete;
    WideText &operator=(const WideText &) = delete;

    const wchar_t *get() const { return mText; }

private:
    static constexpr int kLocalUnits = 264;  // MAX_PATH and the terminator, with room
    wchar_t mLocal[kLocalUnits];
    wchar_t *mText;
};

}  // namespace os
}  // namespace YULM

#endif
