// What a user already has is never lost: the real tool converting onto an
// existing OUT under the real faults. A full disk (a small tmpfs), a
// timeout, SIGINT and SIGTERM sent to the tool and SIGKILL sent to its
// worker at moments spread over a large conversion, a folder the user may
// not write, links planted in a batch's folder, long names and files of
// other users. Each time OUT (and every other link to it) holds its old
// bytes or the whole new file, nothing outside a batch's folder changes,
// and no temporary file is left.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kOld = support::Bytes("old bytes\n");

// A 24-bit BMP of noise: a PNG of it is as large as its pixels, so writing
// it takes a while and fills a small disk.
std::vector<uint8_t> NoiseBmp(int width, int height, uint32_t seed) {
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    const size_t data = stride * static_cast<size_t>(height);
    std::vector<uint8_t> f;
    support::PutU8(f, 'B');
    support::PutU8(f, 'M');
    support::PutU32(f, static_cast<uint32_t>(54 + data));
    support::PutU32(f, 0);
    support::PutU32(f, 54);
    support::PutU32(f, 40);
    support::PutU32(f, static_cast<uint32_t>(width));
    support::PutU32(f, static_cast<uint32_t>(height));
    support::PutU16(f, 1);
    support::PutU16(f, 24);
    support::PutU32(f, 0);
    support::PutU32(f, static_cast<uint32_t>(data));
    for (int i = 0; i < 4; ++i)
        support::PutU32(f, 0);
    std::mt19937 random(seed);
    f.resize(54 + data);
    for (size_t i = 54; i + 4 <= f.size(); i += 4) {
        const uint32_t v = random();
        std::memcpy(&f[i], &v, 4);
    }
    return f;
}

// The names in `dir`, hidden ones included, sorted.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool HasTemp(const std::string& dir) {
    for (const auto& name : Names(dir))
        if (name.rfind(".ct-", 0) == 0)
            return true;
    return false;
}

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

support::ToolRun Tool(const std::string& args, const std::string& before = "") {
    return support::RunTool(before, args, CORVINEL_PLUGIN_DIR);
}

// The tool started with `args`, its stderr into `err`; `as` (a command and
// its words, such as setpriv's) stands before it.
pid_t StartTool(const std::vector<std::string>& args, const std::string& err,
                const std::vector<std::string>& as = {}) {
    std::vector<std::string> words = as;
    words.push_back(CORVINEL_TOOL);
    words.insert(words.end(), args.begin(), args.end());
    words.push_back("--plugins");
    words.push_back(CORVINEL_PLUGIN_DIR);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(log, 2);
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The processes whose parent is `parent` (the tool's workers).
std::vector<pid_t> Children(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& name : Names("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = Text(support::ReadFile("/proc/" + name + "/stat"));
        const size_t close = stat.rfind(')');
        int ppid = 0;
        char state;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

class OutputSafety : public testing::Test {
protected:
    // One large noise BMP and its PNG as a plain conversion writes it, for
    // every test of the suite; and how long that conversion took here, to
    // spread the moments of the interruptions over.
    static void SetUpTestSuite() {
        s_dir = new std::string(support::TempDir());
        chmod(s_dir->c_str(), 0755);
        s_big = new std::string(*s_dir + "/noise.bmp");
        support::WriteFile(*s_big, NoiseBmp(5000, 4000, 1));
        s_small = new std::string(*s_dir + "/small.bmp");
        support::WriteFile(*s_small, NoiseBmp(40, 30, 2));
        chmod(s_big->c_str(), 0644);
        chmod(s_small->c_str(), 0644);
        s_big_png = new std::vector<uint8_t>(Reference(*s_big));
        s_small_png = new std::vector<uint8_t>(Reference(*s_small));
        // The in-place rewrite, the slower way, timed over a hard-linked OUT.
        const std::string out = *s_dir + "/timed.png";
        support::WriteFile(out, kOld);
        link(out.c_str(), (out + "-link").c_str());
        const auto start = Clock::now();
        Wait(StartTool({"convert", *s_big, "-o", out}, *s_dir + "/timed.err"));
        s_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }

    static std::vector<uint8_t> Reference(const std::string& in) {
        const std::string out = in + ".png";
        EXPECT_EQ(Tool("convert '" + in + "' -o '" + out + "'").status, 0);
        return support::ReadFile(out);
    }

    // OUT and each of `links` hold the old bytes or the whole new PNG, all the same.
    static void ExpectOldOrNew(const std::string& out, const std::vector<std::string>& links,
                               const std::vector<uint8_t>& png) {
        const std::vector<uint8_t> now = support::ReadFile(out);
        EXPECT_TRUE(now == kOld || now == png) << out << ": " << now.size() << " bytes, neither old nor new";
        for (const auto& l : links)
            EXPECT_TRUE(support::ReadFile(l) == now) << l << " differs from " << out;
    }

    static std::string* s_dir;
    static std::string* s_big;
    static std::string* s_small;
    static std::vector<uint8_t>* s_big_png;
    static std::vector<uint8_t>* s_small_png;
    static double s_seconds;
};

std::string* OutputSafety::s_dir;
std::string* OutputSafety::s_big;
std::string* OutputSafety::s_small;
std::vector<uint8_t>* OutputSafety::s_big_png;
std::vector<uint8_t>* OutputSafety::s_small_png;
double OutputSafety::s_seconds;

// A small tmpfs mounted for one test, gone with it.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir) : m_dir(dir) {
        mkdir(dir.c_str(), 0755);
        m_mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2M") == 0;
    }
    ~SmallDisk() {
        if (m_mounted)
            umount2(m_dir.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    std::string m_dir;
    bool m_mounted;
};

TEST_F(OutputSafety, AFullDiskLeavesAHardLinkedOutputAsItWas) {
    const std::string dir = support::TempDir() + "/disk";
    SmallDisk disk(dir);
    if (!disk.mounted())
        GTEST_SKIP() << "AFullDiskLeavesAHardLinkedOutputAsItWas: mounting a tmpfs is not allowed here (needs root)";
    // An OUT with a second link, an OUT with one, and none at all.
    const std::string linked = dir + "/linked.png", plain = dir + "/plain.png", fresh = dir + "/fresh.png";
    support::WriteFile(linked, kOld);
    ASSERT_EQ(link(linked.c_str(), (dir + "/backup.png").c_str()), 0);
    support::WriteFile(plain, kOld);
    for (const std::string& out : {linked, plain, fresh}) {
        SCOPED_TRACE(out);
        support::ToolRun o = Tool("convert '" + *s_big + "' -o '" + out + "'");
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("cannot write " + out + ": No space left on device"), std::string::npos) << o.err;
    }
    EXPECT_EQ(support::ReadFile(linked), kOld);
    EXPECT_EQ(support::ReadFile(dir + "/backup.png"), kOld);
    EXPECT_EQ(support::ReadFile(plain), kOld);
    EXPECT_EQ(Names(dir), std::vector<std::string>({"backup.png", "linked.png", "plain.png"}));

    // The whole output made elsewhere (the user may not write OUT's folder,
    // so the staging file goes to $TMPDIR), then no room for it in OUT.
    if (!support::HaveProgram("setpriv"))
        GTEST_SKIP() << "AFullDiskLeavesAHardLinkedOutputAsItWas: setpriv (util-linux) absent, no reservation case";
    const std::string parent = dir.substr(0, dir.rfind('/')), tmp = parent + "/tmp";
    chmod(parent.c_str(), 0755);
    chmod(parent.substr(0, parent.rfind('/')).c_str(), 0755);
    mkdir(tmp.c_str(), 0777);
    chmod(tmp.c_str(), 01777);
    const std::string locked = dir + "/locked", theirs = locked + "/theirs.png";
    mkdir(locked.c_str(), 0755);
    support::WriteFile(theirs, kOld);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const int status = Wait(StartTool({"convert", *s_big, "-o", theirs}, parent + "/err",
                                      {"env", "TMPDIR=" + tmp, "setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups"}));
    const std::string said = Text(support::ReadFile(parent + "/err"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
    EXPECT_NE(said.find("cannot write " + theirs + ": No space left on device"), std::string::npos) << said;
    EXPECT_EQ(support::ReadFile(theirs), kOld);
    EXPECT_EQ(Names(locked), std::vector<std::string>({"theirs.png"}));
    EXPECT_TRUE(Names(tmp).empty());
}

// Small files, then one that does not fit, then small ones again: the
// outputs are whole or absent, and nothing else is left on the disk.
TEST_F(OutputSafety, ABatchThatFillsTheDiskLeavesNoPartialOutput) {
    const std::string dir = support::TempDir();
    SmallDisk disk(dir + "/disk");
    if (!disk.mounted())
        GTEST_SKIP() << "ABatchThatFillsTheDiskLeavesNoPartialOutput: mounting a tmpfs is not allowed here "
                        "(needs root)";
    const std::string in = dir + "/in";
    mkdir(in.c_str(), 0755);
    std::vector<std::string> names = {"a1", "a2", "a3", "b", "c1", "c2", "c3"};
    std::string args;
    for (const auto& name : names) {
        const std::string from = in + "/" + name + ".bmp";
        ASSERT_EQ(symlink((name == "b" ? *s_big : *s_small).c_str(), from.c_str()), 0);
        args += " '" + from + "'";
    }
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string out = dir + "/disk/out" + jobs;
        support::ToolRun o = Tool("convert" + args + " --out-dir '" + out + "' -j " + jobs);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
        EXPECT_FALSE(HasTemp(out));
        for (const auto& name : Names(out)) {
            const std::vector<uint8_t> got = support::ReadFile(out + "/" + name);
            EXPECT_TRUE(got == (name == "b.png" ? *s_big_png : *s_small_png)) << name << " is partial";
        }
        EXPECT_FALSE(Exists(out + "/b.png"));
        support::Run("rm -rf '" + out + "'");
    }
}

// The ways a conversion is ended before its time, each at moments spread
// over the run, onto an OUT with a second hard link and onto one without.
TEST_F(OutputSafety, AnInterruptedConversionLeavesOutputOldOrWhole) {
    enum Way { Timeout, Interrupt, Terminate, KillWorker };
    const struct {
        Way way;
        const char* name;
    } ways[] = {{Timeout, "--timeout"},
                {Interrupt, "SIGINT"},
                {Terminate, "SIGTERM"},
                {KillWorker, "SIGKILL of the worker"}};
    const std::string dir = support::TempDir();
    int old_seen = 0, new_seen = 0;
    for (const auto& way : ways) {
        for (bool linked : {true, false}) {
            for (int moment = 0; moment < 10; ++moment) {
                const double at = s_seconds * (moment + 0.5) / 10;
                SCOPED_TRACE(std::string(way.name) + (linked ? ", hard-linked OUT" : ", OUT alone") + " at " +
                             std::to_string(at) + " s");
                const std::string out = dir + "/out.png", other = dir + "/other-link.png";
                support::WriteFile(out, kOld);
                if (linked) {
                    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
                }
                const ino_t inode = Inode(out);
                std::vector<std::string> args = {"convert", *s_big, "-o", out};
                if (way.way == Timeout) {
                    args.push_back("--timeout");
                    args.push_back(std::to_string(at));
                }
                const std::string err = dir + "/err";
                const pid_t tool = StartTool(args, err);
                ASSERT_GT(tool, 0);
                if (way.way != Timeout) {
                    std::this_thread::sleep_for(std::chrono::duration<double>(at));
                    if (way.way == KillWorker) {
                        for (pid_t worker : Children(tool))
                            kill(worker, SIGKILL);
                    } else {
                        kill(tool, way.way == Interrupt ? SIGINT : SIGTERM);
                    }
                }
                const int status = Wait(tool);
                const std::string said = Text(support::ReadFile(err));
                ExpectOldOrNew(out, linked ? std::vector<std::string>{other} : std::vector<std::string>{},
                               *s_big_png);
                if (linked) {
                    EXPECT_EQ(Inode(out), inode) << "OUT was parted from its other link";
                }
                EXPECT_FALSE(HasTemp(dir)) << said;
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    EXPECT_EQ(support::ReadFile(out), *s_big_png) << "converted, but OUT is not the new file";
                }
                EXPECT_EQ(said.find("decode crashed"), std::string::npos) << said;
                if (way.way == KillWorker && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
                    EXPECT_TRUE(said.find(": killed by signal 9 while decoding\n") != std::string::npos ||
                                said.find(": killed by signal 9 while writing " + out + "\n") != std::string::npos)
                        << said;
                }
                (support::ReadFile(out) == kOld ? old_seen : new_seen)++;
                unlink(out.c_str());
                unlink(other.c_str());
            }
        }
    }
    // How many of each there were depends on the machine's speed: told, not checked.
    std::printf("interrupted conversions: %d left OUT old, %d left it new\n", old_seen, new_seen);
}

// The worker killed once OUT's bytes are being written (its temporary
// file has grown; a PNG is written only once the decode is over): it is
// reported as killed while writing OUT, and its temporary file goes.
TEST_F(OutputSafety, AWorkerKilledWhileWritingIsToldAsSuch) {
    const std::string dir = support::TempDir();
    const std::string out = dir + "/out.png", err = dir + "/err";
    const pid_t tool = StartTool({"convert", *s_big, "-o", out}, err);
    ASSERT_GT(tool, 0);
    bool killed = false;
    for (int i = 0; i < 200000 && !killed && waitpid(tool, nullptr, WNOHANG) == 0; ++i) {
        for (const auto& name : Names(dir)) {
            struct stat st;
            if (name.rfind(".ct-", 0) == 0 && stat((dir + "/" + name).c_str(), &st) == 0 && st.st_size > 0) {
                for (pid_t worker : Children(tool))
                    kill(worker, SIGKILL);
                killed = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int status = Wait(tool);
    const std::string said = Text(support::ReadFile(err));
    ASSERT_TRUE(killed) << "the temporary file never grew: " << said;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) // it was done before the kill came
        GTEST_SKIP() << "AWorkerKilledWhileWritingIsToldAsSuch: the conversion ended before the kill";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(said, "corvinel-translate: " + *s_big + ": killed by signal 9 while writing " + out + "\n");
    EXPECT_EQ(Names(dir), std::vector<std::string>({"err"}));
}

// A user who may write OUT but not its folder: OUT is rewritten in place,
// and a timeout before the end leaves it as it was.
TEST_F(OutputSafety, AnOutputInAFolderTheUserMayNotWrite) {
    if (geteuid() != 0)
        GTEST_SKIP() << "AnOutputInAFolderTheUserMayNotWrite: needs root to run the tool as another user";
    if (!support::HaveProgram("setpriv"))
        GTEST_SKIP() << "AnOutputInAFolderTheUserMayNotWrite: setpriv (util-linux) absent";
    const std::string dir = support::TempDir();
    chmod(dir.c_str(), 0755);
    chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755);
    const std::string folder = dir + "/locked", tmp = dir + "/tmp", out = folder + "/out.png";
    mkdir(folder.c_str(), 0755);
    mkdir(tmp.c_str(), 01777);
    chmod(tmp.c_str(), 01777);
    support::WriteFile(out, kOld);
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    const std::vector<std::string> as = {"env", "TMPDIR=" + tmp, "setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
    const ino_t inode = Inode(out);
    for (int moment = 0; moment < 5; ++moment) {
        const double at = s_seconds * (moment + 0.5) / 10;
        SCOPED_TRACE("--timeout " + std::to_string(at));
        const int status = Wait(StartTool({"convert", *s_big, "-o", out, "--timeout", std::to_string(at)},
                                          dir + "/err", as));
        ExpectOldOrNew(out, {}, *s_big_png);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
            EXPECT_EQ(support::ReadFile(out), kOld) << Text(support::ReadFile(dir + "/err"));
        }
        support::WriteFile(out, kOld);
    }
    const int status = Wait(StartTool({"convert", *s_big, "-o", out}, dir + "/err", as));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Text(support::ReadFile(dir + "/err"));
    EXPECT_EQ(support::ReadFile(out), *s_big_png);
    EXPECT_EQ(Inode(out), inode);
    EXPECT_EQ(Names(folder), std::vector<std::string>({"out.png"}));
    EXPECT_TRUE(Names(tmp).empty());
}

// Links planted in a batch's folder: a file link and a dangling one at
// outputs' names, and a folder link where -r puts a walked folder's files.
TEST_F(OutputSafety, ABatchNeverWritesOutsideItsFolder) {
    const std::string dir = support::TempDir();
    const std::string out = dir + "/out", outside = dir + "/outside", victim = dir + "/victim.txt";
    const std::string tree = dir + "/tree";
    for (const auto& d : {out, outside, tree, tree + "/sub"})
        mkdir(d.c_str(), 0755);
    support::WriteFile(victim, kOld);
    const std::string x = dir + "/x.bmp", y = dir + "/y.bmp";
    support::WriteFile(x, support::ReadFile(*s_small));
    support::WriteFile(y, support::ReadFile(*s_small));
    support::WriteFile(tree + "/sub/z.bmp", support::ReadFile(*s_small));
    support::WriteFile(tree + "/w.bmp", support::ReadFile(*s_small));
    auto plant = [&] {
        support::Run("rm -rf '" + out + "' && mkdir '" + out + "'");
        EXPECT_EQ(symlink("../victim.txt", (out + "/x.png").c_str()), 0);
        EXPECT_EQ(symlink("../absent.txt", (out + "/y.png").c_str()), 0);
        EXPECT_EQ(mkdir((out + "/tree").c_str(), 0755), 0);
        EXPECT_EQ(symlink("../../outside", (out + "/tree/sub").c_str()), 0);
    };
    auto nothing_outside = [&] {
        EXPECT_EQ(support::ReadFile(victim), kOld);
        EXPECT_FALSE(Exists(dir + "/absent.txt"));
        EXPECT_TRUE(Names(outside).empty());
    };
    {
        SCOPED_TRACE("links at the outputs' names");
        plant();
        support::ToolRun o = Tool("convert '" + x + "' '" + y + "' --out-dir '" + out + "'");
        EXPECT_EQ(o.status, 0) << o.err;
        nothing_outside();
        for (const char* name : {"/x.png", "/y.png"}) {
            EXPECT_FALSE(IsLink(out + name)) << name << ": the link was followed, not replaced";
            EXPECT_EQ(support::ReadFile(out + name), *s_small_png) << name;
        }
    }
    {
        SCOPED_TRACE("-n keeps the links, and creates nothing where they lead");
        plant();
        support::ToolRun o = Tool("convert -n '" + x + "' '" + y + "' --out-dir '" + out + "'");
        EXPECT_EQ(o.status, 0) << o.err;
        nothing_outside();
        EXPECT_TRUE(IsLink(out + "/x.png") && IsLink(out + "/y.png"));
    }
    {
        SCOPED_TRACE("-r with a folder link planted where a walked folder goes");
        plant();
        support::ToolRun o = Tool("convert -r '" + tree + "' --out-dir '" + out + "'");
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("cannot write " + out + "/tree/sub/z.png"), std::string::npos) << o.err;
        nothing_outside();
        EXPECT_TRUE(IsLink(out + "/tree/sub"));
        EXPECT_EQ(support::ReadFile(out + "/tree/w.png"), *s_small_png);
        EXPECT_EQ(Names(out + "/tree"), std::vector<std::string>({"sub", "w.png"}));
    }
    {
        SCOPED_TRACE("-o naming a link writes through it");
        const std::string target = dir + "/target.png", named = dir + "/named.png";
        support::WriteFile(target, kOld);
        ASSERT_EQ(symlink("target.png", named.c_str()), 0);
        support::ToolRun o = Tool("convert '" + x + "' -o '" + named + "'");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(IsLink(named));
        EXPECT_EQ(support::ReadFile(target), *s_small_png);
        EXPECT_FALSE(HasTemp(dir));
    }
}

// Names up to the longest a file system takes, for a new OUT and for an
// existing one with a second link (rewritten in place).
TEST_F(OutputSafety, AnyNameTheFileSystemTakesConverts) {
    const std::string dir = support::TempDir();
    for (size_t length : {246, 250, 255}) {
        SCOPED_TRACE(std::to_string(length) + "-byte name");
        const std::string name = std::string(length - 4, 'n') + ".png";
        const std::string out = dir + "/" + name;
        support::ToolRun o = Tool("convert '" + *s_small + "' -o '" + out + "'");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(support::ReadFile(out), *s_small_png);
        support::WriteFile(out, kOld);
        ASSERT_EQ(link(out.c_str(), (dir + "/second").c_str()), 0);
        o = Tool("convert '" + *s_small + "' -o '" + out + "'");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(support::ReadFile(dir + "/second"), *s_small_png);
        unlink((dir + "/second").c_str());
        unlink(out.c_str());
    }
    EXPECT_TRUE(Names(dir).empty());
}

// root replacing another user's file: the file stays theirs, with its modes.
TEST_F(OutputSafety, RootKeepsTheOwnerOfAReplacedFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "RootKeepsTheOwnerOfAReplacedFile: needs root";
    const std::string dir = support::TempDir();
    const std::string out = dir + "/theirs.png";
    support::WriteFile(out, kOld);
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    support::ToolRun o = Tool("convert '" + *s_small + "' -o '" + out + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(support::ReadFile(out), *s_small_png);
}

// A client that made OUT itself (O_CREAT | O_EXCL, as a thumbnailing
// service does) and reads the result back through its own descriptor.
TEST_F(OutputSafety, InPlaceKeepsTheFileAClientHoldsOpen) {
    const std::string dir = support::TempDir();
    const std::string out = dir + "/thumb.png";
    const int held = open(out.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    support::ToolRun o = Tool("convert '" + *s_small + "' -o '" + out + "' --in-place");
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<uint8_t> got(s_small_png->size() + 1);
    const ssize_t n = pread(held, got.data(), got.size(), 0);
    close(held);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, *s_small_png) << "the held descriptor does not see the new PNG";
    EXPECT_EQ(Names(dir), std::vector<std::string>({"thumb.png"}));

    support::ToolRun batch = Tool("convert '" + *s_small + "' --in-place --out-dir '" + dir + "'");
    EXPECT_EQ(batch.status, 2);
    EXPECT_NE(batch.err.find("--in-place"), std::string::npos) << batch.err;
}

} // namespace
