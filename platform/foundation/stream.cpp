// Stream state and delegate events on a run loop, and the input streams over
// memory and files and the output streams to memory and files.
#include "platform/foundation/stream.h"

#include "platform/foundation/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/thread_safety.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/url.h"

namespace platform::foundation {

// ---- Stream -----------------------------------------------------------------

Stream::~Stream() = default;

StreamStatus Stream::status() const {
  platform::MutexLock lock(mutex_);
  return status_;
}

std::optional<Error> Stream::error() const {
  platform::MutexLock lock(mutex_);
  return error_;
}

// Stores the loop and delegate under the lock, wrapping the delegate in a shared_ptr so notify can
// post only a weak reference; an empty delegate clears it. The scope closes first because status()
// takes the same lock. If the stream is already open, the current ready event is posted, so a
// delegate scheduled after open() still hears about bytes or space.
void Stream::schedule(dispatch::RunLoop& loop, std::function<void(StreamEvent)> delegate) {
  {
    platform::MutexLock lock(mutex_);
    loop_ = &loop;
    delegate_ = delegate ? std::make_shared<std::function<void(StreamEvent)>>(std::move(delegate)) : nullptr;
  }
  if (status() == StreamStatus::open) {
    if (unsigned ev = ready_event()) notify(static_cast<StreamEvent>(ev));
  }
}

void Stream::set_status(StreamStatus status) {
  platform::MutexLock lock(mutex_);
  status_ = status;
}

// Status and error change together under one lock, so a reader never sees the error status without
// its error. The event is posted after the scope closes because notify takes the same lock.
void Stream::fail(Error error) {
  {
    platform::MutexLock lock(mutex_);
    status_ = StreamStatus::error;
    error_ = std::move(error);
  }
  notify(StreamEvent::error_occurred);
}

// Does nothing without a delegate. The loop and a weak reference are copied under the lock and the
// event is posted outside it, so the delegate runs later on the loop and never with mutex_ held.
void Stream::notify(StreamEvent event) {
  dispatch::RunLoop* loop;
  std::weak_ptr<std::function<void(StreamEvent)>> weak;
  {
    platform::MutexLock lock(mutex_);
    if (!delegate_) return;
    loop = loop_;
    weak = delegate_;
  }
  loop->perform([weak, event] {
    // An event still queued when unschedule() or a new schedule() replaced the delegate finds the
    // weak pointer expired and is dropped.
    if (auto d = weak.lock()) (*d)(event);
  });
}

void Stream::unschedule() {
  platform::MutexLock lock(mutex_);
  delegate_.reset();
  loop_ = nullptr;
}

// An error in the POSIX domain with err as its code and the strerror text as its localized
// description.
Error Stream::posix_error(int err) {
  return Error(std::string(posix_error::domain), err,
               Dict{{std::string(key_localized_description), Value(std::string(std::strerror(err)))}});
}

// The event bit schedule() posts for a stream already open, or 0 when there is nothing to post.
unsigned InputStream::ready_event() const {
  return has_bytes_available() ? StreamEvent::has_bytes_available : 0u;
}

unsigned OutputStream::ready_event() const {
  return has_space_available() ? StreamEvent::has_space_available : 0u;
}

namespace {

// reading and writing count as open, so read and write accept them as well as open.
bool is_open(StreamStatus s) {
  return s == StreamStatus::open || s == StreamStatus::reading || s == StreamStatus::writing;
}

// ---- input from memory -------------------------------------------------------

class DataInputStream final : public InputStream {
 public:
  explicit DataInputStream(Bytes data) : data_(std::move(data)) {}

  // Only the first call from not_open acts. Empty data goes straight to at_end and posts
  // end_encountered instead of has_bytes_available.
  void open() override {
    if (status() != StreamStatus::not_open) return;
    set_status(data_.empty() ? StreamStatus::at_end : StreamStatus::open);
    notify(StreamEvent::open_completed);
    notify(data_.empty() ? StreamEvent::end_encountered : StreamEvent::has_bytes_available);
  }

  void close() override {
    unschedule();
    set_status(StreamStatus::closed);
  }

  // Returns 0 at the end and -1 in any other state that is not open (not_open, closed, error). For
  // 10 bytes read 4 at a time, the calls return 4, 4 and 2, and the third sets at_end and posts
  // end_encountered. An empty buffer with data left returns 0 and posts nothing.
  std::ptrdiff_t read(std::span<std::uint8_t> buffer) override {
    StreamStatus s = status();
    if (s == StreamStatus::at_end) return 0;
    if (!is_open(s)) return -1;
    std::size_t n = std::min(buffer.size(), data_.size() - offset_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    if (offset_ == data_.size()) {
      set_status(StreamStatus::at_end);
      notify(StreamEvent::end_encountered);
    } else if (n > 0) {
      notify(StreamEvent::has_bytes_available);
    }
    return static_cast<std::ptrdiff_t>(n);
  }

  bool has_bytes_available() const override { return is_open(status()) && offset_ < data_.size(); }

 private:
  Bytes data_;
  std::size_t offset_ = 0;
};

// ---- input from a file -------------------------------------------------------

class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(std::filesystem::path path) : path_(std::move(path)) {}
  ~FileInputStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // A failed open goes through fail(): the status becomes error and only error_occurred is posted.
  // has_bytes_available is posted without checking the file; an empty file is found by the first
  // read returning 0.
  void open() override {
    if (status() != StreamStatus::not_open) return;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      fail(posix_error(errno));
      return;
    }
    set_status(StreamStatus::open);
    notify(StreamEvent::open_completed);
    notify(StreamEvent::has_bytes_available);
  }

  void close() override {
    unschedule();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    set_status(StreamStatus::closed);
  }

  std::ptrdiff_t read(std::span<std::uint8_t> buffer) override {
    StreamStatus s = status();
    if (s == StreamStatus::at_end) return 0;
    if (!is_open(s)) return -1;
    if (buffer.empty()) return 0;
    ssize_t n;
    // Retries reads interrupted by a signal, so EINTR never reaches the caller as an error.
    do {
      n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      fail(posix_error(errno));
      return -1;
    }
    // A zero-byte read means end of file. Later calls return 0 from the at_end check without
    // touching the descriptor.
    if (n == 0) {
      set_status(StreamStatus::at_end);
      notify(StreamEvent::end_encountered);
    } else {
      notify(StreamEvent::has_bytes_available);
    }
    return n;
  }

  // A file cannot tell ahead whether bytes remain, so this reports true whenever the stream is
  // open.
  bool has_bytes_available() const override { return is_open(status()); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// ---- output to memory ----------------------------------------------------------

class MemoryOutputStream final : public OutputStream {
 public:
  void open() override {
    if (status() != StreamStatus::not_open) return;
    set_status(StreamStatus::open);
    notify(StreamEvent::open_completed);
    notify(StreamEvent::has_space_available);
  }

  void close() override {
    unschedule();
    set_status(StreamStatus::closed);
  }

  // Appends the whole span and always reports its full size. data_ is guarded by this class's own
  // mutex_, separate from the status lock.
  std::ptrdiff_t write(std::span<const std::uint8_t> bytes) override {
    if (!is_open(status())) return -1;
    {
      platform::MutexLock lock(mutex_);
      data_.insert(data_.end(), bytes.begin(), bytes.end());
    }
    notify(StreamEvent::has_space_available);
    return static_cast<std::ptrdiff_t>(bytes.size());
  }

  bool has_space_available() const override { return is_open(status()); }

  // Returns a copy taken under the lock, so writes made afterwards do not change it.
  Bytes memory_contents() const override {
    platform::MutexLock lock(mutex_);
    return data_;
  }

 private:
  mutable platform::Mutex mutex_;
  Bytes data_ GUARDED_BY(mutex_);
};

// ---- output to a file ------------------------------------------------------------

class FileOutputStream final : public OutputStream {
 public:
  FileOutputStream(std::filesystem::path path, bool append) : path_(std::move(path)), append_(append) {}
  ~FileOutputStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void open() override {
    if (status() != StreamStatus::not_open) return;
    // Creates the file when it is missing (mode 0644 before umask). It either appends to the
    // existing content or truncates it, depending on append_.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC);
    fd_ = ::open(path_.c_str(), flags, 0644);
    if (fd_ < 0) {
      fail(posix_error(errno));
      return;
    }
    set_status(StreamStatus::open);
    notify(StreamEvent::open_completed);
    notify(StreamEvent::has_space_available);
  }

  void close() override {
    unschedule();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    set_status(StreamStatus::closed);
  }

  std::ptrdiff_t write(std::span<const std::uint8_t> bytes) override {
    if (!is_open(status())) return -1;
    // write_all returns 0 on success or an errno. On failure the stream moves to error and -1 is
    // returned. On success every byte was written, so the full size is returned.
    if (int e = fd_io::write_all(fd_, bytes)) {
      fail(posix_error(e));
      return -1;
    }
    notify(StreamEvent::has_space_available);
    return static_cast<std::ptrdiff_t>(bytes.size());
  }

  bool has_space_available() const override { return is_open(status()); }

 private:
  std::filesystem::path path_;
  bool append_;
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<InputStream> InputStream::from_data(Bytes data) {
  return std::make_shared<DataInputStream>(std::move(data));
}

std::shared_ptr<InputStream> InputStream::from_file(const std::filesystem::path& path) {
  return std::make_shared<FileInputStream>(path);
}

// Returns nullptr for a URL that is not a file URL, so callers must check the result.
std::shared_ptr<InputStream> InputStream::from_file(const Url& url) {
  return url.is_file_url() ? from_file(url.file_path()) : nullptr;
}

std::shared_ptr<OutputStream> OutputStream::to_file(const std::filesystem::path& path, bool append) {
  return std::make_shared<FileOutputStream>(path, append);
}

std::shared_ptr<OutputStream> OutputStream::to_file(const Url& url, bool append) {
  return url.is_file_url() ? to_file(url.file_path(), append) : nullptr;
}

std::shared_ptr<OutputStream> OutputStream::to_memory() {
  return std::make_shared<MemoryOutputStream>();
}

}  // namespace platform::foundation
