// The executable the operator installs must start on a node that has glibc
// and nothing else: `install` copies the running executable alone. Each
// release executable runs in a chroot that holds only the files of the
// C library's package for its architecture (plus the emulator for a 32-bit
// ARM one), inside a private mount namespace that lends it /proc. There it
// installs itself, and the copy it made prints its version and `info`.
// The dynamically linked development build, in the same chroot, does not
// start: the chroot lacks gRPC's shared libraries, so the check has teeth.
#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "osutil/process.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kDevBinary = VARNOK_BINARY_DIR "/varnok";
constexpr char kEmulator[] = "/usr/bin/qemu-arm-static";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

osutil::Exit run(const std::string& program, const std::vector<std::string>& args) {
  osutil::Command cmd;
  cmd.path = program;
  cmd.args = {program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(120), base::RealClock());
  auto exit = osutil::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(exit.has_value()) << exit.error().message();
  return exit ? *exit : osutil::Exit{};
}

// The machine an ELF executable was built for (EM_X86_64, EM_ARM), or 0.
int machineOf(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  unsigned char ident[EI_NIDENT + 4] = {};
  in.read(reinterpret_cast<char*>(ident), sizeof ident);
  if (!in || std::string_view(reinterpret_cast<char*>(ident), 4) != ELFMAG) return 0;
  // e_machine follows e_ident and the two-byte e_type, little-endian here.
  return ident[EI_NIDENT + 2] | ident[EI_NIDENT + 3] << 8;
}

struct Target {
  std::string libc_package;  // dpkg's name of the C library for the machine
  std::string arch;          // what `info` prints
  bool emulated = false;
};

class GlibcOnlyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* list = std::getenv("VARNOK_RELEASE_EXECUTABLES");
    if (list == nullptr || *list == '\0') GTEST_SKIP() << "VARNOK_RELEASE_EXECUTABLES is not set";
    if (::geteuid() != 0) GTEST_SKIP() << "chroot needs the superuser";
    std::istringstream in(list);
    for (std::string exe; std::getline(in, exe, ':');) {
      if (!exe.empty()) exes_.push_back(fs::absolute(exe));
    }
    char tmpl[] = "/tmp/varnok-glibc-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A fresh root for `target` holding only its C library's package.
  fs::path makeRoot(const std::string& name, const Target& target) {
    const fs::path root = dir_ / name;
    fs::create_directories(root / "proc");
    osutil::Exit files = run("/usr/bin/dpkg", {"-L", target.libc_package});
    EXPECT_EQ(files.code, 0) << files.stderr_text;
    for (const std::string& path : lines(files.stdout_text)) {
      if (path == "/." || path.empty()) continue;
      const fs::path to = root / fs::path(path).relative_path();
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(path, ec);
      if (ec) continue;
      if (fs::is_symlink(st)) {
        // /lib is a link into /usr on a merged-/usr host: keep the layout.
        if (!fs::exists(fs::symlink_status(to))) {
          fs::create_directories(to.parent_path());
          fs::copy_symlink(path, to);
          const fs::path link = fs::read_symlink(path);
          if (fs::is_directory(path) && link.is_relative()) fs::create_directories(to.parent_path() / link);
        }
      } else if (fs::is_directory(st)) {
        fs::create_directories(to);
      } else if (fs::is_regular_file(st)) {
        fs::create_directories(to.parent_path());
        fs::copy_file(path, to, fs::copy_options::overwrite_existing);
      }
    }
    if (target.emulated) fs::copy_file(kEmulator, root / "qemu-arm-static");
    return root;
  }

  // Runs `program` (a path inside `root`) chrooted, in a private mount
  // namespace with the host's /proc mounted inside.
  osutil::Exit inRoot(const fs::path& root, const Target& target, const std::string& program,
                      const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-m", "--propagation", "private", "/bin/sh", "-c",
                                  "mount --rbind /proc \"$0/proc\" && exec /usr/sbin/chroot \"$0\" \"$@\"",
                                  root.string()};
    if (target.emulated) a.push_back("/qemu-arm-static");
    a.push_back(program);
    a.insert(a.end(), args.begin(), args.end());
    return run("/usr/bin/unshare", a);
  }

  std::vector<fs::path> exes_;
  fs::path dir_;
};

std::optional<Target> targetOf(const fs::path& exe) {
  switch (machineOf(exe)) {
    case EM_X86_64:
      return Target{"libc6:amd64", "amd64", false};
    case EM_ARM:
      return Target{"libc6:armhf", "arm", true};
    default:
      return std::nullopt;
  }
}

TEST_F(GlibcOnlyRoot, InstalledCopyStarts) {
  for (const fs::path& exe : exes_) {
    SCOPED_TRACE(exe.string());
    std::optional<Target> target = targetOf(exe);
    ASSERT_TRUE(target) << "not an amd64 or armhf executable";
    if (target->emulated && ::access(kEmulator, X_OK) != 0) {
      ADD_FAILURE() << kEmulator << " is needed for " << exe;
      continue;
    }
    const fs::path root = makeRoot(target->arch, *target);
    fs::create_directories(root / "opt");
    fs::copy_file(exe, root / "opt" / "varnok");
    fs::permissions(root / "opt" / "varnok", fs::perms(0755));

    // No service manager in the root: everything but the service is done.
    osutil::Exit r = inRoot(root, *target, "/opt/varnok", {"install", "--yes", "--auth-token", "release-token"});
    EXPECT_EQ(r.code, 255) << r.stdout_text << r.stderr_text;
    EXPECT_THAT(lines(r.stdout_text), ::testing::Contains("Binary copied"));
    const fs::path installed = root / "usr/local/sbin/varnok";
    ASSERT_TRUE(fs::is_regular_file(installed)) << r.stdout_text << r.stderr_text;
    EXPECT_TRUE(readFile(installed) == readFile(exe)) << "the installed copy differs";

    r = inRoot(root, *target, "/usr/local/sbin/varnok", {"--version"});
    EXPECT_EQ(r.code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "Varnok Version 1.22.0\n");

    r = inRoot(root, *target, "/usr/local/sbin/varnok", {"info"});
    std::vector<std::string> info = lines(r.stdout_text);
    ASSERT_EQ(info.size(), 5u) << r.stdout_text << r.stderr_text;
    EXPECT_THAT(std::vector<std::string>(info.begin(), info.begin() + 3),
                ElementsAre("architecture: " + target->arch, "os: linux", "version: 1.22.0"));
    EXPECT_EQ(info[4], "hashId: not found");
  }
}

// The development build links gRPC's shared libraries: in the same kind of
// root it cannot start, which shows that the root really lacks them.
TEST_F(GlibcOnlyRoot, DevelopmentBuildDoesNotStart) {
  std::optional<Target> target = targetOf(kDevBinary);
  ASSERT_TRUE(target);
  const fs::path root = makeRoot("dev", *target);
  fs::copy_file(kDevBinary, root / "varnok");
  osutil::Exit r = inRoot(root, *target, "/varnok", {"--version"});
  EXPECT_EQ(r.code, 127);
  EXPECT_THAT(r.stderr_text, HasSubstr("error while loading shared libraries"));
}

}  // namespace
}  // namespace varnok
