// The control socket client: one stream connection, one line per command; an answer
// is any number of data lines closed by "ok" or "error: ...".
#include "SimClient.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

// Turns calls into one-line text commands over a Unix stream socket and turns the answers back
// into bytes and transcript entries. Command is the sole path to the socket: it takes the mutex,
// connects if no descriptor is open, sends the line and gathers reply lines until a closing one.
// The calls built on it compose a command and decode its text with FromHex or the small JSON
// reader. A transport failure closes the descriptor, so the next command connects afresh with an
// empty buffer.
[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error("SimClient: " + what); }

// Gives 0 to 15, or -1 for any other character; FromHex tests for the -1 before it combines two
// digits.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A flat JSON object of string and number values, as the transcript writes them.
class FlatJson {
public:
    // Keeps a reference, not a copy, so the text must outlive the reader.
    explicit FlatJson(const std::string &text) : s_(text) {}

    // Values come back as text, and isString tells a quoted 12 from a bare one. A repeated key
    // keeps its last value, and text after the closing brace is not looked at.
    std::map<std::string, std::string> Parse(std::map<std::string, bool> &isString)
    {
        std::map<std::string, std::string> out;
        Skip();
        Expect('{');
        Skip();
        // An empty object has to be caught here, because the loop starts by demanding a key.
        if (Peek() == '}') { ++pos_; return out; }
        for (;;) {
            Skip();
            std::string key = String();
            Skip();
            Expect(':');
            Skip();
            // The first character picks the reader: a quote starts a string with escapes, anything
            // else is taken literally up to a delimiter.
            bool str = Peek() == '"';
            std::string value = str ? String() : Bare();
            out[key] = value;
            isString[key] = str;
            Skip();
            if (Peek() == ',') { ++pos_; continue; }
            Expect('}');
            return out;
        }
    }

private:
    // Gives a zero character at the end of the text, so a line cut short fails in Expect instead
    // of being read past its end.
    char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    void Skip() { while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_; }
    void Expect(char c)
    {
        if (Peek() != c) Fail(std::string("bad transcript line (expected '") + c + "'): " + s_);
        ++pos_;
    }
    // Leaves pos_ behind the closing quote. Text that ends inside the string, or right after a
    // backslash, drops out of the loop and makes the last Expect throw.
    std::string String()
    {
        Expect('"');
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') { out += c; continue; }
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'u': {
                unsigned v = 0;
                for (int i = 0; i < 4 && pos_ < s_.size(); ++i) v = v * 16 + HexDigit(s_[pos_++]);
                out += static_cast<char>(v < 0x80 ? v : '?');
                break;
            }
            default: out += e;
            }
        }
        Expect('"');
        return out;
    }
    std::string Bare()
    {
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ' ') ++pos_;
        if (pos_ == start) Fail("bad transcript line (empty value): " + s_);
        return s_.substr(start, pos_ - start);
    }

    const std::string &s_;
    size_t pos_ = 0;
};

}  // namespace

// Writes two lower-case digits per byte, high half first, so 0x3F becomes 3f.
std::string ToHex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::vector<uint8_t> FromHex(const std::string &hex)
{
    // Must come first: it keeps the index 2 * i + 1 inside the string. An empty string passes and
    // gives an empty vector.
    if (hex.size() % 2 != 0) Fail("odd number of hex digits");
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) Fail("not a hex digit in '" + hex.substr(2 * i, 2) + "'");
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
}

// Known keys are looked up by name, so a missing key leaves the entry's default and an unknown key
// is ignored.
TranscriptEntry ParseTranscriptLine(const std::string &line)
{
    std::map<std::string, bool> isString;
    auto fields = FlatJson(line).Parse(isString);
    TranscriptEntry e;
    auto number = [&](const char *key, int &slot) {
        auto it = fields.find(key);
        // Numbers are read as decimal; a value written as 0x80 would come out as 0.
        if (it != fields.end()) slot = std::atoi(it->second.c_str());
    };
    auto text = [&](const char *key, std::string &slot) {
        auto it = fields.find(key);
        if (it != fields.end()) slot = it->second;
    };
    if (auto it = fields.find("t_ms"); it != fields.end()) e.tMs = std::strtod(it->second.c_str(), nullptr);
    text("dev", e.dev);
    text("kind", e.kind);
    text("outcome", e.outcome);
    text("req", e.req);
    number("bmRequestType", e.bmRequestType);
    number("bRequest", e.bRequest);
    number("wValue", e.wValue);
    number("wIndex", e.wIndex);
    number("wLength", e.wLength);
    number("len", e.len);
    if (auto it = fields.find("data"); it != fields.end()) e.data = FromHex(it->second);
    return e;
}

bool SimClient::Available()
{
    const char *path = std::getenv("TOLVANE_SIM_CONTROL");
    return path != nullptr && *path != '\0';
}

SimClient::SimClient(const std::string &socketPath) : socketPath_(socketPath)
{
    // An explicit path wins over the environment. Nothing is opened here, so a dead socket shows
    // up at the first command.
    if (socketPath_.empty()) {
        const char *env = std::getenv("TOLVANE_SIM_CONTROL");
        if (env == nullptr || *env == '\0') Fail("TOLVANE_SIM_CONTROL is not set (not running inside tolvane-sim)");
        socketPath_ = env;
    }
}

SimClient::~SimClient()
{
    if (fd_ >= 0) ::close(fd_);
}

// The caller holds mutex_, which guards fd_ and buffer_.
void SimClient::ConnectLocked()
{
    if (fd_ >= 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the copy below also needs room for the terminating
    // zero: a 108-byte sun_path takes 107 characters.
    if (socketPath_.size() >= sizeof(addr.sun_path)) Fail("socket path too long: " + socketPath_);
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        // Saved before close, which may change errno.
        int err = errno;
        ::close(fd);
        Fail("cannot connect to " + socketPath_ + ": " + std::strerror(err));
    }
    fd_ = fd;
    // Bytes left from an earlier connection must not be taken for the answer to a new command.
    buffer_.clear();
}

// The lock is held from the send to the closing line, so commands from several threads cannot mix
// up their answers.
std::string SimClient::Command(const std::string &line)
{
    // A line break would make two commands of one, and the second answer would then be read as the
    // reply to the next command.
    if (line.find('\n') != std::string::npos) Fail("an action line must not contain a line break");
    std::lock_guard<std::mutex> lock(mutex_);
    ConnectLocked();
    std::string out = line + "\n";
    size_t sent = 0;
    while (sent < out.size()) {
        // send may take just part of the line, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that ends the process.
        ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            Fail("the world went away while sending '" + line + "'");
        }
        sent += static_cast<size_t>(n);
    }

    std::string data;
    bool first = true;
    for (;;) {
        // A read may bring half a line or several lines, so whole lines are cut from the front and
        // the rest waits in buffer_.
        size_t nl = buffer_.find('\n');
        if (nl == std::string::npos) {
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the peer closed the stream. Before a closing line that is a failure, and
            // the data gathered so far is dropped.
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                Fail("the world went away while answering '" + line + "'");
            }
            buffer_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (reply == "ok") return data;
        // The error line ends the answer, so the connection stays open and in step for the next
        // command.
        if (reply.rfind("error:", 0) == 0) {
            std::string message = reply.substr(6);
            if (!message.empty() && message[0] == ' ') message.erase(0, 1);
            throw std::runtime_error("'" + line + "': " + message);
        }
        // The flag, not data.empty(), decides on the separator, so an empty first data line is
        // kept.
        if (!first) data += '\n';
        data += reply;
        first = false;
    }
}

void SimClient::Mark() { Command("transcript-mark"); }

std::vector<TranscriptEntry> SimClient::TranscriptSinceMark()
{
    std::string text = Command("transcript-since-mark");
    std::vector<TranscriptEntry> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        // Empty lines are skipped, so an empty answer gives an empty vector.
        if (nl > start) out.push_back(ParseTranscriptLine(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

// The answer has to be one run of hex digits; a line break inside it makes FromHex throw.
std::vector<uint8_t> SimClient::ReadFlash(uint32_t address, size_t length)
{
    char cmd[64];
    std::snprintf(cmd, sizeof(cmd), "flash-read 0x%08X %zu", address, length);
    return FromHex(Command(cmd));
}

void SimClient::SetFlash(uint32_t address, const std::vector<uint8_t> &bytes)
{
    if (bytes.empty()) return;
    char cmd[64];
    std::snprintf(cmd, sizeof(cmd), "flash-set 0x%08X ", address);
    Command(cmd + ToHex(bytes.data(), bytes.size()));
}

// Images are numbered from 1. Each is fetched by its own command, so the lock is released in
// between.
std::vector<std::vector<uint8_t>> SimClient::HidImages()
{
    std::string summary = Command("hid-images");
    int count = std::atoi(summary.c_str());
    std::vector<std::vector<uint8_t>> out;
    for (int i = 1; i <= count; ++i) out.push_back(FromHex(Command("hid-image-hex " + std::to_string(i))));
    return out;
}

}  // namespace sim
