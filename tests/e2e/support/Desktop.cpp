/*
 * Runs shell commands and child processes on a test's own X desktop, with the path, file and
 * waiting helpers they need. A Desktop wraps a PrivateDesktop and lends out its environment in two
 * forms: as exports ahead of a shell command in run() and output(), and as a NAME=value list for a
 * Process, which execs without a shell. A Process puts its child in a group of its own and learns
 * of its end by polling in running(), which stores the exit status for the other methods to use.
 */
#include "support/Desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace panecast::e2e {

namespace {

// A variable set to the empty string counts as unset, so the fallback stands in for it too.
std::string fromEnvironment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

std::string appPath() {
#ifdef PANECAST_E2E_APP
    return fromEnvironment("PANECAST_E2E_APP", PANECAST_E2E_APP);
#else
    return fromEnvironment("PANECAST_E2E_APP", "panecast");
#endif
}

std::string toolPath(const std::string& name) {
#ifdef PANECAST_E2E_TOOLS_DIRS
    std::string dirs = fromEnvironment("PANECAST_E2E_TOOLS_DIRS", PANECAST_E2E_TOOLS_DIRS);
#else
    std::string dirs = fromEnvironment("PANECAST_E2E_TOOLS_DIRS", ".");
#endif
    std::stringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // The bare name suits a shell, which looks it up in PATH; execve() in Process does not search
    // there.
    return name;
}

std::string sourceDir() {
#ifdef PANECAST_SOURCE_DIR
    return fromEnvironment("PANECAST_SOURCE_DIR", PANECAST_SOURCE_DIR);
#else
    return fromEnvironment("PANECAST_SOURCE_DIR", ".");
#endif
}

// Inside single quotes the shell leaves all but the quote itself alone, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        // The condition comes before the deadline, so even with 0 seconds it is tried once.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleepFor(0.05);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out);
}

// ---- Desktop ----

std::unique_ptr<Desktop> Desktop::start(std::string* error, const std::string& windowManager) {
    auto desktop = testing::PrivateDesktop::start(error, windowManager);
    if (!desktop) return nullptr;
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<Desktop>(new Desktop(std::move(desktop)));
}

Desktop::~Desktop() = default;

// Later layers win: the test's own variables, then the desktop's, then `extra`; `removed` comes
// last and drops a name even when `extra` sets it.
std::vector<std::string> Desktop::environmentEntries(const std::map<std::string, std::string>& extra,
                                                     const std::vector<std::string>& removed) const {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const auto eq = entry.find('=');
        // Split at the first '=' so that a value may hold more of them: A=b=c gives A and b=c.
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Erased before the desktop's own entries are laid on top, so a Wayland session around the
    // test does not leak in, yet the desktop may set either name itself.
    all.erase("XDG_SESSION_TYPE");
    all.erase("WAYLAND_DISPLAY");
    for (const auto& [k, v] : environment()) all[k] = v;
    for (const auto& [k, v] : extra) all[k] = v;
    for (const auto& k : removed) all.erase(k);
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

int Desktop::run(const std::string& command) const {
    std::string full;
    for (const auto& [k, v] : environment()) full += "export " + k + "=" + shellQuote(v) + "; ";
    full += command;
    // Quoted a second time because system() starts a shell of its own: the outer one unwraps the
    // script, the inner one the values.
    const int status = std::system(("/bin/sh -c " + shellQuote(full)).c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Desktop::output(const std::string& command) const {
    std::string full;
    for (const auto& [k, v] : environment()) full += "export " + k + "=" + shellQuote(v) + "; ";
    full += command;
    FILE* p = ::popen(("/bin/sh -c " + shellQuote(full)).c_str(), "r");
    if (!p) return {};
    std::string out;
    char buffer[4096];
    // Reads to the end of the pipe, so a background program that keeps standard output open holds
    // this up.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

pid_t Desktop::pidOf(const std::string& name) const {
    std::ifstream pids(dir() + "/pids");
    // Each entry is three words; `started` is read just to step over it.
    for (std::string n, pid, started; pids >> n >> pid >> started;)
        if (n == name) return pid_t(std::atoi(pid.c_str()));
    return -1;
}

// ---- Process ----

Process::Process(const std::vector<std::string>& argv, Options options) {
    int pipeFds[2] = {-1, -1};
    // Without its pipe nothing is started: pid_ stays -1, running() is false and send() refuses.
    if (options.pipeInput && ::pipe(pipeFds) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const std::string out = options.outputPath.empty() ? "/dev/null" : options.outputPath;

    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int in = options.pipeInput ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(o, 2);
        // Were the child to keep this end, it would never see its input end.
        if (options.pipeInput) ::close(pipeFds[1]);
        ::execve(args[0], args.data(), env.data());
        // Standard error is the output file by now, so the reason lands there.
        std::fprintf(stderr, "exec %s failed: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    if (options.pipeInput) {
        ::close(pipeFds[0]);
        // Marked close-on-exec below, or programs started later would hold this child's input
        // open.
        input_ = pipeFds[1];
        ::fcntl(input_, F_SETFD, FD_CLOEXEC);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also from here, so a signal right away reaches the group
}

Process::~Process() {
    stop();
    if (input_ >= 0) ::close(input_);
}

bool Process::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // 0 means still running; -1, an error, counts as not running and leaves status_ empty.
    return r == 0;
}

std::optional<int> Process::waitExit(double seconds) {
    waitUntil([&] { return !running(); }, seconds);
    return status_;
}

void Process::signal(int sig) const {
    // Reaches the one process, unlike stop(). After the status is collected the pid may belong to
    // another program, so nothing is sent.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Process::stop(double graceSeconds) {
    if (pid_ <= 0 || !running()) return;
    ::kill(-pid_, SIGTERM);
    // The test is whether a status is there, so an exit status of 0 counts as ended.
    if (!waitExit(graceSeconds)) {
        ::kill(-pid_, SIGKILL);
        waitExit(5);
    }
}

bool Process::send(const std::string& line) {
    if (input_ < 0) return false;
    const std::string l = line + "\n";
    // A short write counts as failure, though part of the line has gone out.
    return ::write(input_, l.data(), l.size()) == ssize_t(l.size());
}

}  // namespace panecast::e2e
