#include "run_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string temp_root()
{
    const char *t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

[[noreturn]] void exec_crstrip(const std::vector<std::string> &args, bool unprivileged)
{
    std::vector<std::string> words;
    if (unprivileged && geteuid() == 0)
        words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    words.push_back(CRSTRIP_PATH);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(126);
}

[[noreturn]] void child(const run_options &o, const std::string &out_path,
                        const std::string &err_path)
{
    umask(o.umask);
    int in = open(o.stdin_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | (o.append_stdout ? O_APPEND : O_TRUNC),
                   0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(125);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        _exit(125);
    exec_crstrip(o.args, o.unprivileged);
}

} // namespace

temp_dir::temp_dir()
{
    std::string pattern = temp_root() + "/crstrip-test-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
    chmod(path.c_str(), 0755); // reachable by an unprivileged run
}

temp_dir::~temp_dir()
{
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

run_result run_crstrip(const run_options &options)
{
    temp_dir streams;
    const std::string out_path =
        options.stdout_path.empty() ? streams / "stdout" : options.stdout_path;
    const std::string err_path = streams / "stderr";

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        child(options, out_path, err_path);

    run_result r;
    r.status = wait_status(pid);
    if (options.stdout_path.empty())
        r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data, mode_t mode)
{
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << data;
        if (!f.flush())
            throw std::runtime_error("cannot write " + path);
    }
    chmod(path.c_str(), mode);
}

mode_t file_mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int wait_status(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

piped_run start_crstrip_piped(const std::vector<std::string> &args)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    piped_run p;
    p.pid = fork();
    if (p.pid < 0)
        throw std::runtime_error("fork failed");
    if (p.pid == 0) {
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0)
            _exit(125);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        exec_crstrip(args, false);
    }
    close(in[0]);
    close(out[1]);
    p.to_stdin = in[1];
    p.from_stdout = out[0];
    return p;
}

std::string read_some(int fd, std::size_t size, int patience_ms)
{
    std::string got;
    char buf[65536];
    while (got.size() < size) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, patience_ms) <= 0)
            break;
        const ssize_t n = read(fd, buf, std::min(sizeof buf, size - got.size()));
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}
