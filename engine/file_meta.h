// file_meta.h - what a file carries besides its bytes, mode and times: its
// POSIX ACLs and extended attributes, as the pax records other tar tools
// write for them.
//
//   SCHILY.acl.access    the access ACL, when it says more than the mode
//   SCHILY.acl.default   a directory's default ACL, when it has one
//   SCHILY.xattr.NAME    the attribute NAME's value, as it is (any bytes)
//
// ACLs are libacl's long text form with numeric ids, entries separated by
// ',' ("user::rw-,user:1001:r--,group::---,mask::r--,other::---"). Only
// attributes a user may own and move are kept: the user namespace, and
// security.capability, the capabilities a program carries. Others (SELinux
// labels, trusted.*) belong to the system the file is on and are neither
// read nor restored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/tar.h"

namespace qk {

// What could not be read or set: a short description ("ACL", "extended
// attribute user.x") and the errno. The caller names the path.
using MetaProblems = std::vector<std::pair<std::string, int>>;

// Appends the records of the open file `fd` (a directory when `is_dir`) to
// `records`. With an access ACL, `mode`'s group bits become what the
// owning group may really do (its entry within the mask): the stat mode
// shows the mask there, and a reader that restores no ACL must not grant
// the owning group more than the original did.
MetaProblems read_file_meta(int fd, bool is_dir, PaxRecords& records, uint32_t& mode);

// Sets what `records` hold on the open file `fd`, after its mode `mode`
// was set (an access ACL sets the group bits from its mask) and before
// its times. Where an access ACL cannot be set, the group bits are
// narrowed as read_file_meta does, in case the mode came from a writer
// that kept the mask there. Records of other kinds and attributes not
// kept are ignored.
MetaProblems apply_file_meta(int fd, bool is_dir, const PaxRecords& records, uint32_t mode);

}  // namespace qk
