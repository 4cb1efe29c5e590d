#include "platform/zip_stream_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace gv {

struct ZipStreamWriter::Impl {
  archive* a = nullptr;
  std::string label;  // the file's path, or "(memory)"
  std::string memory;
  bool in_member = false;
  std::uint64_t expected = 0;
  std::uint64_t written = 0;
  bool closed = false;

  std::runtime_error fail(const std::string& what) const {
    const char* detail = a ? archive_error_string(a) : nullptr;
    return std::runtime_error(what + ": " + label + (detail ? std::string(" (") + detail + ")" : std::string()));
  }

  void create() {
    a = archive_write_new();
    if (a == nullptr) throw std::runtime_error("cannot create zip archive: " + label);
    if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "compression", "store") != ARCHIVE_OK) {
      throw fail("cannot create zip archive");
    }
    // Unblocked output: every piece goes straight to the file or the memory
    // buffer (no copy into a 10 KiB block and no write per block), and no
    // padding: the archive ends where its data ends.
    archive_write_set_bytes_per_block(a, 0);
    archive_write_set_bytes_in_last_block(a, 1);
  }

  static la_ssize_t to_memory(archive*, void* self, const void* buf, size_t n) {
    static_cast<Impl*>(self)->memory.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  ~Impl() {
    if (a != nullptr) archive_write_free(a);
  }
};

ZipStreamWriter::ZipStreamWriter(const std::filesystem::path& zip) : impl_(std::make_unique<Impl>()) {
  impl_->label = zip.string();
  impl_->create();
  if (archive_write_open_filename(impl_->a, zip.c_str()) != ARCHIVE_OK) throw impl_->fail("cannot write zip archive");
}

ZipStreamWriter::ZipStreamWriter() : ZipStreamWriter(Memory{}) {}

ZipStreamWriter::ZipStreamWriter(Memory reuse) : impl_(std::make_unique<Impl>()) {
  impl_->memory = std::move(reuse.buffer);
  impl_->memory.clear();
  impl_->label = "(memory)";
  impl_->create();
  if (archive_write_open(impl_->a, impl_.get(), nullptr, &Impl::to_memory, nullptr) != ARCHIVE_OK) {
    throw impl_->fail("cannot write zip archive");
  }
}

ZipStreamWriter::~ZipStreamWriter() = default;

void ZipStreamWriter::begin_member(std::string_view name, std::uint64_t size) {
  if (impl_->in_member || impl_->closed) throw std::logic_error("zip member started out of order");
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, std::string(name).c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(e, 0, 0);
  const int rc = archive_write_header(impl_->a, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) throw impl_->fail("cannot add member " + std::string(name) + " to zip archive");
  impl_->in_member = true;
  impl_->expected = size;
  impl_->written = 0;
}

void ZipStreamWriter::write(std::string_view bytes) {
  if (!impl_->in_member) throw std::logic_error("zip data written outside a member");
  if (impl_->written + bytes.size() > impl_->expected) throw impl_->fail("member larger than announced in zip archive");
  while (!bytes.empty()) {
    const la_ssize_t n = archive_write_data(impl_->a, bytes.data(), bytes.size());
    if (n <= 0) throw impl_->fail("cannot write zip archive");
    impl_->written += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ZipStreamWriter::end_member() {
  if (!impl_->in_member) throw std::logic_error("zip member ended twice");
  impl_->in_member = false;
  if (impl_->written != impl_->expected) throw impl_->fail("member shorter than announced in zip archive");
  if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) throw impl_->fail("cannot write zip archive");
}

void ZipStreamWriter::add(std::string_view name, std::string_view bytes) {
  begin_member(name, bytes.size());
  write(bytes);
  end_member();
}

void ZipStreamWriter::close() {
  if (impl_->closed) return;
  if (impl_->in_member) throw std::logic_error("zip archive closed inside a member");
  impl_->closed = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) throw impl_->fail("cannot write zip archive");
}

std::string ZipStreamWriter::take() { return std::move(impl_->memory); }

}  // namespace gv
