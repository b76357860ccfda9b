// Memory and file streams over POSIX files.
#include "indy/IdStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// ---- TStream ----------------------------------------------------------------------

int64_t TStream::Size() {
  // Seeking to the end gives the size. Seeking back restores the position, so callers see no move.
  int64_t position = Position();
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A count of zero or less does nothing. A short read raises.
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// Whatever was written before a short source read stays written when EReadError is raised.
int64_t TStream::CopyFrom(TStream* source, int64_t count) {
  if (count == 0) {
    // With count 0 the source is rewound and copied whole, wherever its position was.
    source->SetPosition(0);
    count = source->Size();
  }
  if (count <= 0) return 0;
  // Chunks are at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)));
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min<int64_t>(count - done, int64_t(chunk.size()));
    source->ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    done += n;
  }
  return done;
}

// ---- TMemoryStream ----------------------------------------------------------------

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = int64_t(data_.size());
  // At or past the end, or for a count of zero or less, nothing is read.
  if (count <= 0 || position_ >= size) return 0;
  int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, size_t(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Writing past the end grows the data, and resize fills the gap with zeros. With size 4 and
  // position 10, writing 2 bytes gives size 12, with bytes 4 to 9 zero.
  if (position_ + count > int64_t(data_.size())) data_.resize(size_t(position_ + count));
  std::memcpy(data_.data() + position_, buffer, size_t(count));
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0
                 : origin == TSeekOrigin::soCurrent ? position_
                                                    : int64_t(data_.size());
  int64_t target = base + offset;
  // Negative targets clamp to 0. Positions past the end are kept.
  position_ = target < 0 ? 0 : target;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(size_t(size < 0 ? 0 : size));
  // The position never stays past a shrunken end.
  if (position_ > int64_t(data_.size())) position_ = int64_t(data_.size());
}

// ---- TFileStream ------------------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : fileName_(fileName) {
  // Any mode with the high byte set creates, so fmCreate | fmShareDenyWrite (0xFF20) creates too.
  // The 0644 permissions are reduced by the umask.
  if (mode >= fmCreate) {
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw EFCreateError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
    return;
  }
  // Only the low two bits choose access, and the value 3 opens read-only. Share bits are ignored.
  int access = (mode & 3) == fmOpenWrite ? O_WRONLY : (mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  fd_ = ::open(fileName.c_str(), access | O_CLOEXEC);
  if (fd_ < 0) throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads repeat after interruption, and stop at end of file or on an error with the count so far.
int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, static_cast<uint8_t*>(buffer) + done, size_t(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// Like Read, this returns the bytes written before an error, and WriteBuffer turns a short count
// into EWriteError.
int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, static_cast<const uint8_t*>(buffer) + done, size_t(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  // Seeking past the end is allowed. A negative result raises EStreamError.
  off_t at = ::lseek(fd_, off_t(offset), whence);
  if (at < 0) throw EStreamError("Cannot seek in \"" + fileName_ + "\". " + std::strerror(errno));
  return int64_t(at);
}

void TFileStream::SetSize(int64_t size) {
  // Growing the file adds zero bytes. Afterwards the position is moved back only if it lies past
  // the new end.
  if (::ftruncate(fd_, off_t(size)) != 0)
    throw EStreamError("Cannot set the size of \"" + fileName_ + "\". " + std::strerror(errno));
  if (Position() > size) SetPosition(size);
}
