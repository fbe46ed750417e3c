/*
 * Checks how mounted volumes become drive entries: which kinds are offered, the text shown for
 * each, and which one holds a path. ClassifyVolume and DriveEntryText are fed one made-up volume
 * at a time from tables, given as mount point, file system, device and label. OfferedVolumes takes
 * a whole mount list, where the order of equal mount points counts, and VolumeHolding answers with
 * an index into the sorted list it returns, so the expected numbers follow that sorting.
 */
#include <gtest/gtest.h>

#include "platform/sys/Volumes.h"

namespace {

using sys::DriveType;

TEST(ClassifyVolume, OffersTheVolumesAUserBrowses) {
  const struct {
    const char* tag;
    const char* at;
    const char* fs;
    const char* device;
    // Empty for a volume that gets no drive type. The file system alone does not settle it: vfat
    // is Removable under /media but nothing at /boot/efi, and tmpfs is Ram at /tmp but nothing at
    // /dev/shm.
    std::optional<DriveType> type;
  } cases[] = {
      {"root", "/", "ext4", "/dev/sda2", DriveType::Fixed},
      {"root of a container", "/", "overlay", "overlay", DriveType::Fixed},
      {"separate home", "/home", "ext4", "/dev/sda3", DriveType::Fixed},
      {"data volume", "/data", "xfs", "/dev/sdb1", DriveType::Fixed},
      {"usb stick", "/media/anna/STICK", "vfat", "/dev/sdc1", DriveType::Removable},
      {"usb stick, other distributions", "/run/media/anna/STICK", "exfat", "/dev/sdc1",
       DriveType::Removable},
      {"disc", "/media/anna/DISC", "iso9660", "/dev/sr0", DriveType::CdRom},
      {"mounted by hand", "/mnt/backup", "ext4", "/dev/sdd1", DriveType::Fixed},
      {"nfs", "/mnt/share", "nfs4", "server:/export", DriveType::Remote},
      {"samba", "/srv/office", "cifs", "//server/office", DriveType::Remote},
      {"sshfs", "/home/anna/remote", "fuse.sshfs", "anna@host:", DriveType::Remote},
      {"tmp in memory", "/tmp", "tmpfs", "tmpfs", DriveType::Ram},
      {"boot", "/boot", "ext4", "/dev/sda1", std::nullopt},
      {"efi", "/boot/efi", "vfat", "/dev/sda1", std::nullopt},
      {"proc", "/proc", "proc", "proc", std::nullopt},
      {"sys", "/sys", "sysfs", "sysfs", std::nullopt},
      {"cgroup", "/sys/fs/cgroup", "cgroup2", "cgroup2", std::nullopt},
      {"efivars", "/sys/firmware/efi/efivars", "efivarfs", "efivarfs", std::nullopt},
      {"runtime folder", "/run/user/1000", "tmpfs", "tmpfs", std::nullopt},
      {"shared memory", "/dev/shm", "tmpfs", "tmpfs", std::nullopt},
      {"snap loop", "/snap/core/1234", "squashfs", "/dev/loop3", std::nullopt},
      {"container file bind", "/etc/hosts", "ext4", "/dev/sda2", std::nullopt},
      {"desktop virtual files", "/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse",
       std::nullopt},
      {"squashfs under mnt", "/mnt/image", "squashfs", "/dev/loop0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::ClassifyVolume({c.at, c.fs, c.device, ""}), c.type) << c.tag;
  }
}

TEST(DriveEntryText, ShowsTheMountPointWithLabelOrSource) {
  const struct {
    DriveType type;
    const char* label;
    const char* text;
  } cases[] = {
      {DriveType::Fixed, "System", "/data [System]"},     // labelled, case kept
      {DriveType::Fixed, "", "/data"},                    // no label, no brackets
      {DriveType::Remote, "x", "/data: server:/export"},  // network shows its source
      {DriveType::Removable, "STICK", "/data"},           // its mount point names it already
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::DriveEntryText(c.type, {"/data", "x", "server:/export", c.label}), c.text)
        << c.text;
  }
}

TEST(OfferedVolumes, SortedByMountPointWithTheTopMountOfEach) {
  // /proc has no drive type and drops out, and the two mounts at /mnt/b become one entry, so four
  // volumes leave two, with / moved to the front.
  auto offered = sys::OfferedVolumes({{"/mnt/b", "ext4", "/dev/sdb1", "B"},
                                      {"/proc", "proc", "proc", ""},
                                      {"/", "ext4", "/dev/sda1", ""},
                                      {"/mnt/b", "ext4", "/dev/sdc1", "over"}});
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(offered.size(), std::size_t{2});
  EXPECT_EQ(offered[0].volume.mountPoint, "/");
  EXPECT_EQ(offered[1].volume.device, "/dev/sdc1");  // mounted last, so on top
}

TEST(VolumeHolding, TheClosestMountPointHoldingThePath) {
  auto offered = sys::OfferedVolumes(
      {{"/", "ext4", "", ""}, {"/home", "ext4", "", ""}, {"/home/anna/remote", "nfs", "s:/", ""}});
  const struct {
    const char* path;
    // Position in the sorted list, or -1 when no mount point holds the path. A match must end at a
    // whole folder name: /homework begins with /home but belongs to /, index 0.
    int index;
  } cases[] = {{"/", 0},          {"/usr/share", 0},          {"/home", 1},    {"/homework", 0},
               {"/home/anna", 1}, {"/home/anna/remote/x", 2}, {"relative", -1}};
  for (const auto& c : cases) EXPECT_EQ(sys::VolumeHolding(offered, c.path), c.index) << c.path;
}

}  // namespace
