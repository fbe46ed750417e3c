#include "platform/sys/Volumes.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace sys {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `path` is `folder` or lies inside it.
bool isInside(std::string_view path, std::string_view folder) {
  if (folder == "/") return startsWith(path, "/");
  return startsWith(path, folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool isNetworkType(std::string_view type) {
  return isOneOf(type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "ceph",
                        "glusterfs", "fuse.glusterfs", "afs", "davfs", "fuse.davfs2", "fuse.rclone",
                        "fuse.s3fs"});
}

// Top-level folders that hold the system, not the user's files: mounts in them are not offered.
bool isSystemPlace(std::string_view mountPoint) {
  std::string_view rest = mountPoint.substr(1);
  std::string_view top = rest.substr(0, rest.find('/'));
  return isOneOf(top, {"bin", "boot", "dev", "efi", "etc", "lib", "lib32", "lib64", "libx32", "opt",
                       "proc", "root", "run", "sbin", "snap", "sys", "tmp", "usr", "var"});
}

}  // namespace

std::optional<DriveType> ClassifyVolume(const Volume& volume) {
  const std::string& at = volume.mountPoint;
  const std::string& type = volume.fsType;
  if (at.empty() || at[0] != '/') return std::nullopt;
  if (at == "/") return DriveType::Fixed;  // whatever it is (overlay in a container, too)
  bool removablePlace = isInside(at, "/media") || isInside(at, "/run/media");
  bool userPlace = removablePlace || isInside(at, "/mnt") || !isSystemPlace(at);
  if (isNetworkType(type)) {
    return isInside(at, "/proc") || isInside(at, "/sys") ? std::nullopt
                                                         : std::optional(DriveType::Remote);
  }
  if (type == "tmpfs" || type == "ramfs") {
    return at == "/tmp" || (userPlace && at != "/dev/shm") ? std::optional(DriveType::Ram)
                                                           : std::nullopt;
  }
  if (!userPlace) return std::nullopt;
  if (type == "iso9660" || type == "udf") return DriveType::CdRom;
  // Internal and virtual file systems: snap and image loops, overlays, kernel interfaces.
  if (isOneOf(
          type,
          {"squashfs",      "overlay",     "proc",   "sysfs",      "cgroup",          "cgroup2",
           "devtmpfs",      "devpts",      "mqueue", "debugfs",    "tracefs",         "securityfs",
           "pstore",        "efivarfs",    "bpf",    "configfs",   "fusectl",         "hugetlbfs",
           "autofs",        "binfmt_misc", "nsfs",   "rpc_pipefs", "fuse.gvfsd-fuse", "fuse.portal",
           "fuse.snapfuse", "nfsd"})) {
    return std::nullopt;
  }
  if (removablePlace) return DriveType::Removable;
  return DriveType::Fixed;
}

std::string DriveEntryText(DriveType type, const Volume& volume) {
  if (type == DriveType::Remote && !volume.device.empty())
    return volume.mountPoint + ": " + volume.device;
  // A removable medium's mount point already carries its label (/media/anna/STICK).
  if (type == DriveType::Removable || volume.label.empty()) return volume.mountPoint;
  return volume.mountPoint + " [" + volume.label + "]";
}

std::vector<OfferedVolume> OfferedVolumes(const std::vector<Volume>& volumes) {
  std::vector<OfferedVolume> offered;
  for (const Volume& volume : volumes) {
    if (auto type = ClassifyVolume(volume)) offered.push_back({volume, *type});
  }
  // A mount point mounted over again shows its top mount only: the system lists mounts in the
  // order they were made, so of equal mount points the last listed is on top.
  std::stable_sort(offered.begin(), offered.end(),
                   [](const OfferedVolume& a, const OfferedVolume& b) {
                     return a.volume.mountPoint < b.volume.mountPoint;
                   });
  std::vector<OfferedVolume> tops;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    bool coveredByNext =
        i + 1 < offered.size() && offered[i + 1].volume.mountPoint == offered[i].volume.mountPoint;
    if (!coveredByNext) tops.push_back(std::move(offered[i]));
  }
  return tops;
}

int VolumeHolding(const std::vector<OfferedVolume>& volumes, const std::string& path) {
  int best = -1;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const std::string& at = volumes[i].volume.mountPoint;
    if (isInside(path, at) && (best < 0 || at.size() > bestLength)) {
      best = static_cast<int>(i);
      bestLength = at.size();
    }
  }
  return best;
}

}  // namespace sys
