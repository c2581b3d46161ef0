// Test-only plug-ins that misbehave the way a plug-in from another party
// might, built from this one source: MISBEHAVE_CRASH recognises "CRSH" and
// dies of a segmentation fault in its decode, MISBEHAVE_HANG recognises
// "HANG" and never returns from its decode. Neither writes a byte of its
// stream, so that identify, too, has to wait for the decode to end.
#include <csignal>

#include "frame.h"

namespace {

#if defined(MISBEHAVE_CRASH)
constexpr char kMagic[] = "CRSH";
constexpr const char* kType = "image/x-crashing";
#elif defined(MISBEHAVE_HANG)
constexpr char kMagic[] = "HANG";
constexpr const char* kType = "image/x-hanging";
#else
#error "choose MISBEHAVE_CRASH or MISBEHAVE_HANG"
#endif

class MisbehavingTrans : public frame::Translator<MisbehavingTrans, os::MemFile> {
public:
    int Decode() {
#if defined(MISBEHAVE_CRASH)
        std::raise(SIGSEGV);
#else
        for (volatile bool forever = true; forever;) {
        }
#endif
        return 0;
    }
};

class MisbehavingNode : public frame::Node<MisbehavingNode, MisbehavingTrans> {
public:
    static constexpr const char* kSourceType = kType;

    int Identify(const os::String&, const os::String&, const void* data, int len) override {
        if (len < 4)
            return -1;
        const char* p = static_cast<const char*>(data);
        return p[0] == kMagic[0] && p[1] == kMagic[1] && p[2] == kMagic[2] && p[3] == kMagic[3] ? 0 : -2;
    }
};

} // namespace

CORVINEL_TRANSLATOR_PLUGIN(MisbehavingNode)
