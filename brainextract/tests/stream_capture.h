// Redirects a standard stream into a string for the lifetime of the object and
// restores the stream's buffer and number format afterwards.
#ifndef BRAINEXTRACT_TESTS_STREAM_CAPTURE_H
#define BRAINEXTRACT_TESTS_STREAM_CAPTURE_H

#include <ostream>
#include <sstream>
#include <string>

class StreamCapture {
public:
  explicit StreamCapture(std::ostream& s)
      : stream_(s), old_(s.rdbuf(text_.rdbuf())), flags_(s.flags()), precision_(s.precision()) {}
  ~StreamCapture() {
    stream_.rdbuf(old_);
    stream_.flags(flags_);
    stream_.precision(precision_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string str() const { return text_.str(); }

private:
  std::ostream& stream_;
  std::ostringstream text_;
  std::streambuf* old_;
  std::ios::fmtflags flags_;
  std::streamsize precision_;
};

#endif
