#pragma once
// Which mounted volumes the drive selector offers, and as what. Linux has no drive letters: the
// "drives" are the volumes a user browses (the root file system, /home and other data volumes,
// removable media, network mounts), each shown by its mount point.

#include <optional>
#include <string>
#include <vector>

namespace sys {

enum class DriveType { Removable, Fixed, Remote, CdRom, Ram };

struct Volume {
  std::string mountPoint;  // bytes, as the system gives them
  std::string fsType;
  std::string device;  // for a network mount, its remote source ("server:/export")
  std::string label;   // the file system's label, maybe empty
};

struct OfferedVolume {
  Volume volume;
  DriveType type;
};

// Whether a mount is offered, and as what; nothing for system and internal mounts.
std::optional<DriveType> ClassifyVolume(const Volume& volume);

// "/ [ROOT]", "/home", "/media/anna/STICK", "/mnt/share: server:/export".
std::string DriveEntryText(DriveType type, const Volume& volume);

// The volumes offered, sorted by mount point; a mount point mounted over again comes once.
std::vector<OfferedVolume> OfferedVolumes(const std::vector<Volume>& volumes);

// The index of the offered volume whose mount point holds `path` most closely, or -1.
int VolumeHolding(const std::vector<OfferedVolume>& volumes, const std::string& path);

}  // namespace sys
