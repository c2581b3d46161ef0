// Test-only plug-ins that behave the way a plug-in from another party
// might, built from this one source: MISBEHAVE_CRASH recognises "CRSH" and
// dies of a segmentation fault in its decode (of SIGPIPE for "CRSHPIPE", as
// a plug-in that wrote into a pipe of its own would), MISBEHAVE_HANG recognises
// "HANG" and never returns from its decode (neither writes a byte of its
// stream, so that identify, too, has to wait for the decode to end), and
// MISBEHAVE_LATE recognises "LATE" and makes its output queue only when it
// decodes, so the host cannot watch its headers being written.
// A LATE file: "LATE", signed 32-bit width and height (little-endian), then
// BGRA rows, as many as it holds.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "frame.h"

namespace {

#if defined(MISBEHAVE_CRASH)
constexpr char kMagic[] = "CRSH";
constexpr const char* kType = "image/x-crashing";
#elif defined(MISBEHAVE_HANG)
constexpr char kMagic[] = "HANG";
constexpr const char* kType = "image/x-hanging";
#elif defined(MISBEHAVE_LATE)
constexpr char kMagic[] = "LATE";
constexpr const char* kType = "image/x-late";
#else
#error "choose MISBEHAVE_CRASH, MISBEHAVE_HANG or MISBEHAVE_LATE"
#endif

#if defined(MISBEHAVE_LATE)
class MisbehavingTrans : public os::Translator {
public:
    void SetConfig(const os::Message&) override {}
    int AddData(const void* data, uint32_t size, bool final_data) override {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        m_input.insert(m_input.end(), bytes, bytes + size);
        m_final = final_data;
        if (!final_data)
            return 0;
        if (m_input.size() < 12)
            return -1;
        const frame::ImageSize image = frame::CheckImageSize(Get32(4), Get32(8));
        if (!image.ok())
            return -1;
        m_output.reset(new os::CircularBuffer(3, 8192));
        uint8_t headers[raw_stream::kHeadersBytes];
        raw_stream::Encode(raw_stream::ImageHeaders(image.width(), image.height(), frame::COLOR_SPACE_BGRA), headers);
        m_output->Write(headers, static_cast<int>(sizeof headers));
        const size_t row = static_cast<size_t>(image.row_bytes());
        const size_t rows = std::min<size_t>(static_cast<size_t>(image.height()), (m_input.size() - 12) / row);
        if (rows)
            m_output->Write(m_input.data() + 12, static_cast<int>(rows * row));
        return 0;
    }
    // In the integer type the host's interface gives it.
    frame::TranslatorBase::AvailableSize AvailableDataSize() override {
        return m_output ? static_cast<frame::TranslatorBase::AvailableSize>(m_output->Size()) : 0;
    }
    int Read(void* data, uint32_t size) override {
        if (!m_final)
            return -2;
        return m_output ? m_output->Read(data, static_cast<int>(std::min<uint32_t>(size, INT32_MAX))) : 0;
    }
    void Abort() override {}
    void Reset() override {}

private:
    int32_t Get32(size_t at) const {
        return static_cast<int32_t>(uint32_t(m_input[at]) | uint32_t(m_input[at + 1]) << 8 |
                                    uint32_t(m_input[at + 2]) << 16 | uint32_t(m_input[at + 3]) << 24);
    }
    std::vector<uint8_t> m_input;
    std::unique_ptr<os::CircularBuffer> m_output;
    bool m_final = false;
};
#else
class MisbehavingTrans : public frame::Translator<MisbehavingTrans, os::MemFile> {
public:
    int Decode() {
#if defined(MISBEHAVE_CRASH)
        char kind[8] = {};
        input_buffer.Seek(0, 0); // from the start
        // Read hands out up to the bytes asked for: read on until all are in.
        for (int have = 0, got; have < static_cast<int>(sizeof kind); have += got)
            if ((got = input_buffer.Read(kind + have, static_cast<int>(sizeof kind) - have)) <= 0)
                break;
        std::raise(std::memcmp(kind, "CRSHPIPE", sizeof kind) == 0 ? SIGPIPE : SIGSEGV);
#else
        for (volatile bool forever = true; forever;) {
        }
#endif
        return 0;
    }
};
#endif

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
