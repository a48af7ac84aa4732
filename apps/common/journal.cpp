// Priority prefixes for the journal: a stream over the program's stream that puts the
// prefix in front of each line that has none.

#include "apps/common/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>

namespace {

struct JournalStream {
    std::FILE* inner = nullptr;  // the stream it replaced, which does the writing
    const char* prefix = "";
    bool line_start = true;
};

JournalStream out_stream{nullptr, "<6>", true};
JournalStream err_stream{nullptr, "<3>", true};

bool has_prefix(const char* data, std::size_t size) {
    return size >= 3 && data[0] == '<' && data[1] >= '0' && data[1] <= '7' && data[2] == '>';
}

ssize_t write_prefixed(void* cookie, const char* data, std::size_t size) {
    auto& s = *static_cast<JournalStream*>(cookie);
    for (std::size_t at = 0; at < size;) {
        if (s.line_start && !has_prefix(data + at, size - at)) std::fputs(s.prefix, s.inner);
        std::size_t end = at;
        while (end < size && data[end] != '\n') ++end;
        if (end < size) ++end;  // with its line end
        std::fwrite(data + at, 1, end - at, s.inner);
        s.line_start = data[end - 1] == '\n';
        at = end;
    }
    std::fflush(s.inner);
    return std::ferror(s.inner) != 0 ? -1 : static_cast<ssize_t>(size);
}

// Whether descriptor fd is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool is_journal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    char* colon = nullptr;
    const unsigned long long device = std::strtoull(stream, &colon, 10);
    if (colon == stream || *colon != ':') return false;
    char* end = nullptr;
    const unsigned long long inode = std::strtoull(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0') return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

std::FILE* wrapped(JournalStream& s, std::FILE* inner) {
    s.inner = inner;
    cookie_io_functions_t functions{};
    functions.write = write_prefixed;
    std::FILE* file = fopencookie(&s, "w", functions);
    return file ? file : inner;
}

}  // namespace

void journal_install() {
#ifdef __GLIBC__
    // glibc's standard streams are variables that may be set, as console_output_install does.
    if (out_stream.inner == nullptr && is_journal(STDOUT_FILENO)) {
        std::fflush(stdout);
        stdout = wrapped(out_stream, stdout);
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    if (err_stream.inner == nullptr && is_journal(STDERR_FILENO)) {
        std::fflush(stderr);
        stderr = wrapped(err_stream, stderr);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
#endif
}

void journal_mark_error(std::FILE* stream) {
    if ((stream == stdout && out_stream.inner) || (stream == stderr && err_stream.inner)) std::fputs("<3>", stream);
}

void journal_warning(const char* format, ...) {
    // The prefix makes the journal stream leave out its own for this line.
    if (err_stream.inner) std::fputs("<4>", stderr);
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
