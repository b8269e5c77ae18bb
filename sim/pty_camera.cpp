#include "sim/pty_camera.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Errno(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

void WriteAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return; // the line is gone; the answer is lost as on a real cable
        }
    }
}

} // namespace

PtyCamera::PtyCamera(CameraCommands *commands) : commands_(commands)
{
}

PtyCamera::~PtyCamera()
{
    Stop();
}

bool PtyCamera::Start(std::string *error)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        *error = Errno("posix_openpt");
        return false;
    }
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = Errno("grantpt/unlockpt");
        Stop();
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        *error = Errno("ptsname_r");
        Stop();
        return false;
    }
    slavePath_ = name;
    // Reads of the master fail with EIO whenever no slave is open; keeping
    // one open ourselves lets the program open and close the line at will.
    slaveKeeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeeper_ < 0) {
        *error = Errno("open slave");
        Stop();
        return false;
    }
    // Raw: no echo, no line editing, no translation of "\r".
    termios t{};
    if (tcgetattr(slaveKeeper_, &t) == 0) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(slaveKeeper_, TCSANOW, &t);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = Errno("pipe2");
        Stop();
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void PtyCamera::Stop()
{
    if (thread_.joinable()) {
        char c = 'x';
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int *fd : {&master_, &slaveKeeper_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void PtyCamera::HangUp(const std::string &lastAnswer)
{
    // A camera unplugged once it stored the page. Locking the pair makes
    // every open of the line fail from now on (EIO), while the program's
    // open line still takes the answer, written after the lock, for it to
    // read: so the program can never open the port again, however fast or
    // slow it and we are (locked only after the answer, a program that read
    // it and closed at once could open the line again in between). Closing
    // the master instead would take the answer with it. (An open tried
    // while the program still holds the line leaves that line failing too,
    // as Linux marks the whole terminal; the program opens only after it has
    // closed.)
    int lock = 1;
    if (ioctl(master_, TIOCSPTLCK, &lock) != 0)
        std::perror("tapcal-sim: cannot lock the camera line");
    WriteAll(master_, lastAnswer);
    close(slaveKeeper_);
    slaveKeeper_ = -1;
    // The locked pair is kept until the instrument stops, also once the
    // program has closed its line: closed, the pair would free its device
    // number for the next pseudo-terminal made on this machine, and the
    // program's next open of the same path would reach someone else's line.
    bool hungUp = false;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        if (poll(fds, hungUp ? 1 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return; // Stop() closes the master
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            hungUp = true; // the program let go: nothing more to read
            continue;
        }
        uint8_t ignored[256]; // nobody listens on an unplugged line
        if (read(master_, ignored, sizeof ignored) < 0 && errno != EAGAIN && errno != EINTR)
            hungUp = true;
    }
}

void PtyCamera::Run()
{
    struct Due {
        double at;
        std::string bytes;
    };
    std::deque<Due> due;
    for (;;) {
        int timeout = -1;
        if (!due.empty()) {
            double wait = due.front().at - Now();
            timeout = wait <= 0 ? 0 : static_cast<int>(wait * 1000.0) + 1;
        }
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint8_t buffer[256];
            ssize_t got = read(master_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i) {
                Answer a = commands_->Feed(buffer[i]);
                if (a.hangUp) {
                    HangUp(a.bytes);
                    return;
                }
                if (a.bytes.empty())
                    continue;
                if (a.delay <= 0 && due.empty())
                    WriteAll(master_, a.bytes);
                else
                    due.push_back({Now() + a.delay, a.bytes});
            }
        }
        while (!due.empty() && due.front().at <= Now()) {
            WriteAll(master_, due.front().bytes);
            due.pop_front();
        }
    }
}

} // namespace sim
