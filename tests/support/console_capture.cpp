/*
 * Redirects standard descriptors to temporary files while a callback runs, then puts them back.
 * Both captures take one path: flush the stream, swap the descriptor, run the body, flush again,
 * restore, read the file. Feeding standard input puts a second swap around the stdout capture, so
 * both are in force during the body.
 */
#include "support/console_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

// A descriptor swapped onto a standard fd for the lifetime of the object.
class FdSwap {
public:
    FdSwap(int target, std::FILE* replacement) : target_(target), saved_(dup(target))
    {
        if (saved_ < 0 || dup2(fileno(replacement), target_) < 0) {
            throw std::runtime_error("cannot redirect a standard descriptor");
        }
    }
    ~FdSwap()
    {
        dup2(saved_, target_);
        close(saved_);
    }
    FdSwap(const FdSwap&) = delete;
    FdSwap& operator=(const FdSwap&) = delete;

private:
    int target_;
    int saved_;
};

std::string read_all(std::FILE* file)
{
    std::string text;
    // The writes through the duplicated descriptor moved the shared file offset, so reading has to
    // start over.
    std::rewind(file);
    int ch = 0;
    while ((ch = std::fgetc(file)) != EOF) {
        text.push_back(static_cast<char>(ch));
    }
    return text;
}

std::string capture_fd(int fd, std::FILE* stream, const std::function<void()>& body)
{
    std::FILE* out = std::tmpfile();
    if (out == nullptr) {
        throw std::runtime_error("no temporary file");
    }
    // Text buffered before the swap belongs to the real output; the flush inside the block sends
    // the body's text to the file before the old descriptor returns.
    std::fflush(stream);
    {
        FdSwap swap(fd, out);
        body();
        std::fflush(stream);
    }
    std::string text = read_all(out);
    std::fclose(out);
    return text;
}

}  // namespace

std::string capture_stdout(const std::function<void()>& body)
{
    return capture_fd(STDOUT_FILENO, stdout, body);
}

std::string capture_stderr(const std::function<void()>& body)
{
    return capture_fd(STDERR_FILENO, stderr, body);
}

std::string with_stdin(const std::string& input, const std::function<void()>& body)
{
    std::FILE* in = std::tmpfile();
    if (in == nullptr) {
        throw std::runtime_error("no temporary file");
    }
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    std::string text;
    {
        FdSwap swap(STDIN_FILENO, in);
        // An end-of-file mark left by an earlier read could keep stdin from delivering the new
        // input.
        std::clearerr(stdin);
        text = capture_stdout(body);
        // Whatever the body left unread must not leak into the next test.
        while (std::getchar() != EOF) {
        }
        std::clearerr(stdin);
    }
    std::fclose(in);
    return text;
}

}  // namespace test_support
