/*
 * Reads a file's POSIX ACLs and kept extended attributes through an open descriptor into pax
 * records, and sets them back from such records. read_file_meta lists the attribute names once and
 * turns each into a record: the access ACL only when it says more than the mode, a directory's
 * default ACL when its text is not empty, and user.* or security.capability values byte for byte.
 * apply_file_meta walks the records in their order and sets each one. Both collect a problem with
 * its errno for each item that fails, instead of throwing, so one failure still lets the rest be
 * tried.
 */
#include "engine/file_meta.h"

#include <acl/libacl.h>
#include <cerrno>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace qk {
namespace {

// The record keys; kXattr is a prefix that the attribute's own name follows, so "user.comment" is
// stored under "SCHILY.xattr.user.comment".
const std::string kAclAccess = "SCHILY.acl.access";
const std::string kAclDefault = "SCHILY.acl.default";
const std::string kXattr = "SCHILY.xattr.";
// The kernel lists ACLs among the extended attributes under these names, so read_file_meta finds
// an ACL only by meeting its name in that list.
const char* const kAccessXattr = "system.posix_acl_access";
const char* const kDefaultXattr = "system.posix_acl_default";

// compare(0, 5, ...) on a name shorter than five characters compares the whole name and fails, so
// a bare "user" is not kept.
bool kept_attribute(const std::string& name) {
  return name.compare(0, 5, "user.") == 0 || name == "security.capability";
}

// An acl_t, freed on destruction.
class Acl {
 public:
  // Takes ownership of an acl_t that may be null, as a failed acl_get_fd, acl_get_file or
  // acl_from_text leaves it; operator bool tests for that.
  explicit Acl(acl_t acl) : acl_(acl) {}
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  ~Acl() { if (acl_) acl_free(acl_); }
  acl_t get() const { return acl_; }
  explicit operator bool() const { return acl_ != nullptr; }

 private:
  acl_t acl_;
};

// The default ACL calls take a path only: the descriptor's own entry in
// /proc names the very file, whatever happened to its name since.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// TEXT_NUMERIC_IDS writes users and groups as numbers, so the text does not depend on names known
// to the reading system; libacl's string is freed once it is copied.
bool acl_text(const Acl& acl, std::string& text) {
  char* t = acl_to_any_text(acl.get(), nullptr, ',', TEXT_NUMERIC_IDS);
  if (!t) return false;
  text = t;
  acl_free(t);
  return true;
}

// Gives the entry's rights as an octal digit: read, write and execute give 4+2+1 = 7, read alone
// gives 4; a permission set that cannot be read counts as 0.
unsigned perm_bits(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return 0;
  return (acl_get_perm(set, ACL_READ) == 1 ? 4u : 0u) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2u : 0u) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1u : 0u);
}

// The owning group's entry within the mask, as mode group bits.
void narrow_group_bits(const Acl& acl, uint32_t& mode) {
  // -1 marks an entry not met; the mode is changed only when both the owning group's entry and the
  // mask were found.
  int group = -1, mask = -1;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_GROUP_OBJ) group = int(perm_bits(entry));
    if (tag == ACL_MASK) mask = int(perm_bits(entry));
  }
  // Example: mode 0775, group entry rwx (7) and mask r-x (5) give 7 & 5 = 5, and the mode becomes
  // 0705 | 050 = 0755.
  if (group >= 0 && mask >= 0) mode = (mode & ~070u) | (unsigned(group & mask) << 3);
}

// The names of the file's extended attributes; empty where the file
// system has none.
bool list_attributes(int fd, std::vector<std::string>& names, int& err) {
  std::string buf;
  for (;;) {
    // The first call only asks for the size, and a size of zero needs no second call; a list that
    // grew between the two calls makes the second fail with ERANGE, and the loop starts over.
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n >= 0) {
      buf.resize(size_t(n));
      n = n ? ::flistxattr(fd, &buf[0], buf.size()) : 0;
    }
    if (n >= 0) {
      buf.resize(size_t(n));
      break;
    }
    if (errno == ERANGE) continue;  // grew between the two calls
    if (errno == ENOTSUP) return true;
    err = errno;
    return false;
  }
  // The names lie back to back, each ended by a NUL: "user.a\0user.b\0" gives "user.a" and
  // "user.b"; a last name without its NUL still counts.
  for (size_t at = 0; at < buf.size();) {
    size_t end = buf.find('\0', at);
    if (end == std::string::npos) end = buf.size();
    names.push_back(buf.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// The same two-call pattern as list_attributes: ERANGE retries with the new size, and any other
// failure returns false with errno left as fgetxattr set it.
bool attribute_value(int fd, const std::string& name, std::string& value) {
  for (;;) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n >= 0) {
      value.resize(size_t(n));
      n = n ? ::fgetxattr(fd, name.c_str(), &value[0], value.size()) : 0;
    }
    if (n >= 0) {
      value.resize(size_t(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

}  // namespace

// A failure to list ends the read at once with that single problem and no records; after that,
// each attribute's failure is recorded and the loop moves on.
MetaProblems read_file_meta(int fd, bool is_dir, PaxRecords& records, uint32_t& mode) {
  MetaProblems problems;
  std::vector<std::string> names;
  int err = 0;
  if (!list_attributes(fd, names, err)) {
    problems.emplace_back("extended attributes", err);
    return problems;
  }
  for (const std::string& name : names) {
    if (name == kAccessXattr) {
      Acl acl(acl_get_fd(fd));
      std::string text;
      if (!acl || !acl_text(acl, text)) {
        problems.emplace_back("ACL", errno);
        continue;
      }
      if (acl_equiv_mode(acl.get(), nullptr) == 0) continue;  // the mode says it all
      records.emplace_back(kAclAccess, text);
      narrow_group_bits(acl, mode);
    } else if (name == kDefaultXattr && is_dir) {
      Acl acl(acl_get_file(fd_path(fd).c_str(), ACL_TYPE_DEFAULT));
      std::string text;
      if (!acl || !acl_text(acl, text)) {
        problems.emplace_back("default ACL", errno);
        continue;
      }
      // An ACL with no entries gives an empty text and so no record.
      if (!text.empty()) records.emplace_back(kAclDefault, text);
    } else if (kept_attribute(name)) {
      std::string value;
      if (attribute_value(fd, name, value))
        records.emplace_back(kXattr + name, value);
      else if (errno != ENODATA)  // removed since it was listed
        problems.emplace_back("extended attribute " + name, errno);
    }
  }
  return problems;
}

// Each record stands alone: a failure is recorded and the loop goes on, so attributes after an ACL
// that could not be set are still set.
MetaProblems apply_file_meta(int fd, bool is_dir, const PaxRecords& records, uint32_t mode) {
  MetaProblems problems;
  for (const auto& record : records) {
    const std::string& key = record.first;
    const std::string& value = record.second;
    // A default ACL record met on a non-directory falls to the xattr test, which its key does not
    // match, so it is skipped.
    if (key == kAclAccess || (key == kAclDefault && is_dir)) {
      const bool access = key == kAclAccess;
      Acl acl(acl_from_text(value.c_str()));
      int rc = -1;
      if (acl)
        rc = access ? acl_set_fd(fd, acl.get())
                    : acl_set_file(fd_path(fd).c_str(), ACL_TYPE_DEFAULT, acl.get());
      if (rc == 0) continue;
      // A text that did not parse is reported as EINVAL; a set that failed keeps the errno of that
      // call.
      problems.emplace_back(access ? "ACL" : "default ACL", acl ? errno : EINVAL);
      // Only a parsed ACL has group and mask entries to read: mode 0775 under an owning group rwx
      // and mask r-x becomes 0755, and fchmod is skipped when nothing changes.
      if (access && acl) {
        uint32_t narrowed = mode;
        narrow_group_bits(acl, narrowed);
        if (narrowed != mode) ::fchmod(fd, narrowed);
      }
    } else if (key.compare(0, kXattr.size(), kXattr) == 0) {
      const std::string name = key.substr(kXattr.size());
      // The kept_attribute test holds on the way back too, so a record for trusted.x in an archive
      // is ignored.
      if (!kept_attribute(name)) continue;
      if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
        problems.emplace_back("extended attribute " + name, errno);
    }
  }
  return problems;
}

}  // namespace qk
