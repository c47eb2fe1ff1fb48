// korvi-phone: boots the simulated phone, installs Korvi and shows it.
//
//   no arguments, a terminal on both ends   interactive (ncurses)
//   no arguments, no terminal               the built-in demo, as a transcript
//   --script FILE                           a scenario; exit 0 when all held
//
// Every argument is checked before anything runs (the scenario read and
// parsed, the image recognised and loaded once, the page's folder tried):
// a bad one is one line and exit status 2.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "phone/built_images.h"
#include "scenario/script.h"
#include "tools/korvi-phone/cleanup.h"
#include "tools/korvi-phone/frontends.h"
#include "tools/korvi-phone/interactive.h"

namespace {

using korvi::tool::Command;
using korvi::tool::printable;
using korvi::tool::RunOptions;
using korvi::tool::parse_screen;

// A scenario is text typed by a person: a few MiB is far more than any.
constexpr size_t kScriptMax = 4u << 20;
// An image has to fit the phone's arena.
constexpr size_t kImageMax = korvi::kArenaSize;

// The fixed result 2 lets a caller leave with `return usage_error(...)`. Two callers in main use
// it only to print and choose the exit status themselves.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "korvi-phone: %s\n", printable(message).c_str());
  return 2;
}

// The shift drops any remainder, so a limit of 4u << 20 bytes reads "4 MiB", while one that is not
// a whole number of MiB would be shown too small.
std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Reads a whole regular file of at most `max` bytes. A folder, a device, a
// FIFO or a socket is refused before it is read (a FIFO is opened without
// waiting for a writer), and so is a file that is or grows too large.
bool read_regular_file(const std::string& path, size_t max, std::string* data, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  // The checks use the open descriptor, not the path, so the file that is judged is the one that
  // is read, even if the name is pointed elsewhere in between.
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0)
    *why = std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    *why = "it is a folder";
  else if (!S_ISREG(st.st_mode))
    *why = "it is not a regular file (a device, a FIFO or a socket)";
  else if (static_cast<uint64_t>(st.st_size) > max)
    *why = "it has " + std::to_string(st.st_size) + " bytes, more than " + mib(max);
  else
    ok = true;
  // Cleared even when the file was refused above. After a failure later in the loop the string
  // holds the part read so far, so callers must use it only when the result is true.
  data->clear();
  while (ok) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      // End of file leaves ok true, so an empty file is a success with empty data; what emptiness
      // means is left to the caller.
      break;
    } else if (data->size() + static_cast<size_t>(n) > max) {
      *why = "it grew past " + mib(max) + " while it was read";
      ok = false;
    } else {
      // The size was tested before this append, so data stays within max, and a file of exactly
      // max bytes is accepted.
      data->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// Which image a file is, by its ELF header; then one trial load on a phone of
// that kind, so that a file the phone cannot run is refused before the run.
bool check_image(const std::string& path, const std::string& root, korvi::ImageKind* kind, std::string* why) {
  std::string bytes;
  if (!read_regular_file(path, kImageMax, &bytes, why)) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  // The length is tested first: it keeps the compare, the e_ident reads and the header copy below
  // inside the buffer.
  if (bytes.size() < sizeof(Elf32_Ehdr) || std::memcmp(h, ELFMAG, SELFMAG) != 0) {
    *why = "it is not an ELF file";
    return false;
  }
  // Class and byte order are settled before e_machine is looked at, because that two-byte field is
  // read through the 32-bit header struct without any byte swapping.
  if (h[EI_CLASS] != ELFCLASS32 || h[EI_DATA] != ELFDATA2LSB) {
    *why = "it is not a 32-bit little-endian ELF file (a Korvi image is one: x86 for the host, ARM for the phone)";
    return false;
  }
  Elf32_Ehdr e;
  // Copied out instead of read through a cast pointer, since a string's buffer makes no promise of
  // the alignment the struct needs.
  std::memcpy(&e, h, sizeof e);
  if (e.e_machine == EM_386) {
    *kind = korvi::ImageKind::Host;
  } else if (e.e_machine == EM_ARM) {
    if (std::string(KORVI_ARM_IMAGE).empty()) {
      *why = "it is an ARM image and this build has no ARM emulator";
      return false;
    }
    *kind = korvi::ImageKind::Arm;
  } else {
    *why = "it is an ELF file for machine " + std::to_string(e.e_machine) + ", not 32-bit x86 or ARM";
    return false;
  }
  // The trial phone works on the real drives folder, so root has to exist by now. The phone is
  // local and ends with this function; the caller keeps just *kind, which may already be set when
  // the result is false.
  korvi::PhoneOptions o;
  o.root = root;
  o.kind = *kind;
  korvi::Phone trial(o);
  korvi::LoadedImage loaded;
  std::string error;
  if (!trial.cpu().load(path, &loaded, &error)) {
    *why = std::string("the ") + korvi::image_kind_name(*kind) + " image does not load: " + error;
    return false;
  }
  if (!trial.cpu().symbol("main")) {
    *why = std::string("it is a ") + korvi::image_kind_name(*kind) + " ELF file without the entry main";
    return false;
  }
  return true;
}

// A fresh folder for the drives, removed at exit and at a signal.
class TempRoot {
 public:
  bool make() {
    // The hold spans both making the folder and registering it, so that a signal is not acted on
    // while the folder exists but is still unknown to the cleanup. If registering fails, path_
    // stays set and the destructor removes the folder.
    korvi::tool::HeldSignals hold;
    path_ = korvi::make_temp_dir("korvi-phone");
    return !path_.empty() && korvi::tool::remove_at_signal(path_);
  }
  ~TempRoot() {
    std::error_code ec;
    // The path is empty when --root was given or no folder could be made. Otherwise the folder is
    // removed before it is forgotten, so a signal during a long removal still finds it registered.
    if (path_.empty()) return;
    std::filesystem::remove_all(path_, ec);
    korvi::tool::forget_at_signal(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The storyboard page: its place is tried before the run (a temporary file
// beside it), and the page replaces an old one only whole, by a rename.
class PageFile {
 public:
  bool open(const std::string& path, std::string* why) {
    target_ = path;
    struct stat st {};
    // lstat, unlike stat, reports a link itself, which is what lets the branch below find and
    // resolve it.
    if (lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        // Replace the file the link names, not the link.
        char real[PATH_MAX];
        if (!realpath(path.c_str(), real)) return fail(why, "it is a link to nothing that can be written");
        target_ = real;
        // Overwrites the link's own data with that of the file it names, so the type, access and
        // mode checks below judge the file to be replaced.
        if (stat(real, &st) != 0) return fail(why, std::strerror(errno));
      }
      if (S_ISDIR(st.st_mode)) return fail(why, "it is a folder");
      if (!S_ISREG(st.st_mode)) return fail(why, "it is not a regular file");
      // A rename needs write permission on the folder, not on the file it replaces. Without this
      // test a page marked read-only would be overwritten.
      if (access(target_.c_str(), W_OK) != 0) return fail(why, std::strerror(errno));
      // Drops the file type and keeps the permission bits: 0100644 becomes 0644. They are carried
      // over to the new page in commit, because mkstemp makes its file for the owner alone.
      mode_ = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return fail(why, std::strerror(errno));
    } else {
      // The mask can be read only by setting it, so it is put back at once. With a mask of 022 a
      // new page gets 0666 & ~022 = 0644, as an ordinarily created file would.
      mode_t mask = umask(0);
      umask(mask);
      mode_ = 0666 & ~mask;
    }
    std::filesystem::path p(target_);
    // The temporary file must share the target's folder, since a rename does not work across file
    // systems. "page.html" gives "./.page.html.XXXXXX", and "out/page.html" gives
    // "out/.page.html.XXXXXX".
    std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    std::string name = dir + "/." + p.filename().string() + ".XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    korvi::tool::HeldSignals hold;
    fd_ = mkstemp(tmpl.data());
    if (fd_ < 0) return fail(why, std::string("no file can be made in its folder: ") + std::strerror(errno));
    // Set only once the file exists, so that drop cannot unlink a name that was not created here.
    temp_ = tmpl.data();
    korvi::tool::remove_at_signal(temp_);
    return true;
  }

  // Needs a successful open first and works once: it uses up the descriptor and the temporary
  // name. Any failure goes through fail, which removes the temporary file and leaves the old page
  // as it was.
  bool commit(const std::string& page, std::string* why) {
    for (size_t done = 0; done < page.size();) {
      ssize_t n = ::write(fd_, page.data() + done, page.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write may take just part of the data, hence the loop. A result of 0 sets no errno, so it
      // is reported as a full disk instead of showing a stale error or looping forever.
      if (n <= 0) return fail(why, std::strerror(n < 0 ? errno : ENOSPC));
      done += static_cast<size_t>(n);
    }
    // Mode and contents are settled before the rename, so the page does not appear under its final
    // name with the wrong permissions or with data not yet flushed.
    if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0) return fail(why, std::strerror(errno));
    int fd = fd_;
    // Given up before the close, because a failed close leads to drop, which would otherwise close
    // the same number a second time.
    fd_ = -1;
    if (::close(fd) != 0) return fail(why, std::strerror(errno));
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) return fail(why, std::strerror(errno));
    korvi::tool::forget_at_signal(temp_);
    // After the rename the temporary name is gone; clearing it turns the destructor's drop into a
    // no-op.
    temp_.clear();
    return true;
  }

  ~PageFile() { drop(); }

 private:
  // Returns false so that callers can return it directly. The text is built from errno before this
  // runs, so the close and unlink in drop cannot change the reported reason.
  bool fail(std::string* why, const std::string& text) {
    *why = text;
    drop();
    return false;
  }
  // May run repeatedly, from fail and again from the destructor: each resource is marked as
  // released, by -1 or an empty name, once it has been dealt with.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (temp_.empty()) return;
    ::unlink(temp_.c_str());
    korvi::tool::forget_at_signal(temp_);
    temp_.clear();
  }

  std::string target_, temp_;
  int fd_ = -1;
  mode_t mode_ = 0644;
};

}  // namespace

int main(int argc, char** argv) {
  korvi::tool::catch_exit_signals();
  CLI::App app{"korvi-phone: Korvi on the simulated phone. Without arguments: the demo phone, interactive in a "
               "terminal, else the built-in demo as a transcript."};
  std::string script, root, image, screen, html, record;
  bool trace = false, transcript = false, demo = false;
  app.add_option("--script", script, "run a scenario; exit 0 when every expectation held and no fault came")
      ->type_name("FILE");
  app.add_option("--root", root, "drive N: is DIR/N (default: a fresh temporary folder)")->type_name("DIR");
  app.add_option("--image", image,
                 "the image to install: the ARM image (run on the emulated ARM926) or a host image, told apart by "
                 "its ELF header (default: the host image of this build)")
      ->type_name("PATH");
  app.add_option("--screen", screen, "screen size in pixels (default 132x176)")->type_name("WxH");
  app.add_flag("--trace", trace, "print every service call: number, name, arguments, result");
  app.add_option("--html", html, "write a storyboard page: each step with a picture of the screen and the stack")
      ->type_name("FILE");
  app.add_flag("--transcript", transcript, "with --script: print the transcript (each command, then the screen)");
  app.add_flag("--demo", demo, "run the built-in demo as a transcript even in a terminal");
  app.add_option("--record", record, "interactive: write every command as a scenario to FILE, after each command")
      ->type_name("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(std::string(e.what()) + " (see --help)");
  }

  RunOptions options;
  options.kind = korvi::ImageKind::Host;
  options.image = korvi::built_image_path(korvi::ImageKind::Host);
  if (!screen.empty() && !parse_screen(screen, &options.screen_width, &options.screen_height))
    return usage_error("--screen: " + screen + " is not WxH with both from 64 to 1024");

  bool terminal = isatty(0) && isatty(1);
  bool interactive = script.empty() && terminal && !demo;
  if (interactive && !html.empty()) return usage_error("--html needs --script or a run without a terminal");
  if (!interactive && !record.empty())
    return usage_error("--record needs the interactive mode (a terminal, no --script or --demo)");

  // The scenario, read and parsed whole.
  std::string name = script.empty() ? "demo" : script;
  std::vector<Command> commands;
  if (!interactive) {
    std::string text, why;
    if (script.empty())
      text = korvi::tool::demo_script();
    else if (!read_regular_file(script, kScriptMax, &text, &why))
      return usage_error("cannot read the scenario " + script + ": " + why);
    korvi::tool::ScriptError bad;
    if (!korvi::tool::parse_script(text, &commands, &bad)) {
      std::fprintf(stderr, "%s\n", printable(name + ":" + std::to_string(bad.line) + ": " + bad.message).c_str());
      return 2;
    }
    if (commands.empty()) return usage_error(name + ": no commands (blank lines and comments only)");
  }

  TempRoot temp;
  if (root.empty()) {
    if (!temp.make()) return usage_error("cannot make a temporary folder for the drives");
    root = temp.path();
  } else {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (!std::filesystem::is_directory(root)) return usage_error("--root: cannot use " + root + " as a folder");
  }
  options.root = root;

  if (!image.empty()) {
    std::string why;
    if (!check_image(image, root, &options.kind, &why)) return usage_error("--image: " + image + ": " + why);
    options.image = image;
  }

  PageFile page;
  if (!html.empty()) {
    std::string why;
    if (!page.open(html, &why)) return usage_error("--html: cannot write " + html + ": " + why);
  }

  if (interactive) {
    std::string error;
    int status = korvi::tool::run_interactive(options, trace, &error, record);
    if (!error.empty()) usage_error(error);
    return status;
  }

  if (trace) options.trace = [](const std::string& line) { std::cout << "  " << line << "\n"; };
  korvi::tool::Listeners listeners;
  korvi::tool::Transcript printer(std::cout);
  korvi::tool::Storyboard storyboard("korvi-phone: " + name,
                                     std::string(image_kind_name(options.kind)) + " image, screen " +
                                         std::to_string(options.screen_width) + "x" +
                                         std::to_string(options.screen_height));
  if (script.empty() || transcript) listeners.add(&printer);
  if (!html.empty()) listeners.add(&storyboard);
  if (script.empty())
    std::cout << "korvi-phone: Korvi on the simulated phone, " << image_kind_name(options.kind)
              << " image; the built-in demo\n";
  int status = korvi::tool::run_scenario(commands, name, options, std::cerr, &listeners);
  size_t expectations = 0;
  for (const Command& c : commands) expectations += c.is_expectation();
  std::cout << (script.empty() ? "\n" : "") << printable(name) << ": " << commands.size() - expectations
            << " commands, " << expectations << " expectations: "
            << (status == 0 ? "all held, no phone fault" : "FAILED") << "\n";
  std::cout.flush();
  if (!html.empty()) {
    // The scenario's result stands; a page that could not be written makes a
    // run that held exit 2.
    std::string why;
    if (!page.commit(storyboard.page(), &why)) {
      usage_error("--html: cannot write " + html + ": " + why);
      if (status == 0) status = 2;
    }
  }
  return status;
}
