// A file system whose server stops answering once a file's data is asked
// for, as a network or FUSE file system whose server is gone: one regular
// file of given bytes count, served through the kernel's FUSE device by a
// thread of the test process. Looking the file up, opening and closing it
// are answered; a read of its data waits until the file system is unmounted.
// The kernel holds such a read in a wait that only a signal ending the
// process cuts short. For process tests of the programs that read inputs.
#ifndef VQX_REGISTRATION_SUPPORT_TESTS_STALLEDFILESYSTEM_H
#define VQX_REGISTRATION_SUPPORT_TESTS_STALLEDFILESYSTEM_H

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

class StalledFileSystem {
 public:
  // Mounts the file system on the directory `at`, holding the file `name`
  // of `bytes` bytes. Mounted() tells whether this system let it be (it
  // needs /dev/fuse and the right to mount).
  StalledFileSystem(const std::string& at, const std::string& name, std::uint64_t bytes)
      : at_(at), name_(name), bytes_(bytes) {
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    const std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("vqx-stalled", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return;
    mounted_ = true;
    server_ = std::thread([this] { Serve(); });
  }

  // Unmounts it; the kernel then ends the reads still waiting with an error.
  ~StalledFileSystem() {
    if (mounted_) {
      umount2(at_.c_str(), MNT_DETACH);
      (void)!write(stop_[1], "s", 1);
      server_.join();
    }
    for (const int fd : {device_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  StalledFileSystem(const StalledFileSystem&) = delete;
  StalledFileSystem& operator=(const StalledFileSystem&) = delete;

  bool Mounted() const { return mounted_; }

 private:
  static constexpr std::uint64_t kRoot = FUSE_ROOT_ID, kFile = 2;

  fuse_attr Attributes(std::uint64_t node) const {
    fuse_attr a = {};
    a.ino = node;
    a.mode = node == kRoot ? S_IFDIR | 0755 : S_IFREG | 0644;
    a.nlink = node == kRoot ? 2 : 1;
    a.size = node == kRoot ? 0 : bytes_;
    a.blocks = (a.size + 511) / 512;
    a.blksize = 4096;
    return a;
  }

  template <typename Answer>
  void Reply(std::uint64_t unique, const Answer* answer, std::size_t size, int error = 0) {
    fuse_out_header header = {};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    std::vector<char> message(header.len);
    std::memcpy(message.data(), &header, sizeof header);
    if (size > 0) std::memcpy(message.data() + sizeof header, answer, size);
    (void)!write(device_, message.data(), message.size());
  }
  void Fail(std::uint64_t unique, int error) { Reply<char>(unique, nullptr, 0, error); }

  void Serve() {
    std::vector<char> request(FUSE_MIN_READ_BUFFER + 1024 * 1024);
    for (;;) {
      pollfd ready[2] = {{device_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents != 0) return;
      if ((ready[0].revents & POLLIN) == 0) continue;
      const ssize_t n = read(device_, request.data(), request.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        return;
      }
      fuse_in_header in;
      std::memcpy(&in, request.data(), sizeof in);
      const char* body = request.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, body, sizeof init);
          fuse_init_out out = {};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = FUSE_KERNEL_MINOR_VERSION;
          out.max_readahead = init.max_readahead;
          // Reads through the page cache, whose waits a fatal signal ends;
          // the kernel waits out a read it asked for itself otherwise.
          out.flags = init.flags & FUSE_ASYNC_READ;
          out.max_background = 16;
          out.congestion_threshold = 12;
          out.max_write = 4096;
          out.time_gran = 1;
          Reply(in.unique, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          if (in.nodeid != kRoot || name_ != body) {
            Fail(in.unique, ENOENT);
            break;
          }
          fuse_entry_out out = {};
          out.nodeid = kFile;
          out.attr = Attributes(kFile);
          Reply(in.unique, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out = {};
          out.attr = Attributes(in.nodeid);
          Reply(in.unique, &out, sizeof out);
          break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
          const fuse_open_out out = {};
          Reply(in.unique, &out, sizeof out);
          break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
          Reply<char>(in.unique, nullptr, 0);
          break;
        case FUSE_READ:       // never answered: the server has stopped
        case FUSE_INTERRUPT:  // the read it names stays unanswered
        case FUSE_FORGET:     // these two take no answer
        case FUSE_BATCH_FORGET:
          break;
        default:
          Fail(in.unique, ENOSYS);
      }
    }
  }

  std::string at_, name_;
  std::uint64_t bytes_;
  int device_ = -1;
  int stop_[2] = {-1, -1};
  bool mounted_ = false;
  std::thread server_;
};

#endif
