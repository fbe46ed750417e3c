// The drive selector: which mounts it offers and how, and what picking one does.

#include <sys/stat.h>

#include <QtTest>
#include <memory>
#include <optional>

#include "ModalBoxCatcher.h"
#include "platform/widgets/CurrentDirectory.h"
#include "platform/widgets/DirectoryListBox.h"
#include "platform/widgets/DriveComboBox.h"
#include "platform/widgets/FileListBox.h"
#include "support/TempFolder.h"

using Type = TDriveComboBox::DriveType;
using Volume = TDriveComboBox::Volume;
Q_DECLARE_METATYPE(std::optional<TDriveComboBox::DriveType>)

class DriveComboBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void classify_data() {
    QTest::addColumn<QString>("mountPoint");
    QTest::addColumn<QString>("fsType");
    QTest::addColumn<QString>("device");
    QTest::addColumn<std::optional<Type>>("type");
    auto row = [](const char* tag, const char* at, const char* fs, const char* dev, std::optional<Type> type) {
      QTest::newRow(tag) << QString(at) << QString(fs) << QString(dev) << type;
    };
    row("root", "/", "ext4", "/dev/sda2", Type::Fixed);
    row("root of a container", "/", "overlay", "overlay", Type::Fixed);
    row("separate home", "/home", "ext4", "/dev/sda3", Type::Fixed);
    row("data volume", "/data", "xfs", "/dev/sdb1", Type::Fixed);
    row("usb stick", "/media/anna/STICK", "vfat", "/dev/sdc1", Type::Removable);
    row("usb stick, other distributions", "/run/media/anna/STICK", "exfat", "/dev/sdc1", Type::Removable);
    row("disc", "/media/anna/DISC", "iso9660", "/dev/sr0", Type::CdRom);
    row("mounted by hand", "/mnt/backup", "ext4", "/dev/sdd1", Type::Fixed);
    row("nfs", "/mnt/share", "nfs4", "server:/export", Type::Remote);
    row("samba", "/srv/office", "cifs", "//server/office", Type::Remote);
    row("sshfs", "/home/anna/remote", "fuse.sshfs", "anna@host:", Type::Remote);
    row("tmp in memory", "/tmp", "tmpfs", "tmpfs", Type::Ram);
    row("boot", "/boot", "ext4", "/dev/sda1", std::nullopt);
    row("efi", "/boot/efi", "vfat", "/dev/sda1", std::nullopt);
    row("proc", "/proc", "proc", "proc", std::nullopt);
    row("sys", "/sys", "sysfs", "sysfs", std::nullopt);
    row("cgroup", "/sys/fs/cgroup", "cgroup2", "cgroup2", std::nullopt);
    row("efivars", "/sys/firmware/efi/efivars", "efivarfs", "efivarfs", std::nullopt);
    row("runtime folder", "/run/user/1000", "tmpfs", "tmpfs", std::nullopt);
    row("shared memory", "/dev/shm", "tmpfs", "tmpfs", std::nullopt);
    row("snap loop", "/snap/core/1234", "squashfs", "/dev/loop3", std::nullopt);
    row("container file bind", "/etc/hosts", "ext4", "/dev/sda2", std::nullopt);
    row("desktop virtual files", "/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse", std::nullopt);
    row("squashfs under mnt", "/mnt/image", "squashfs", "/dev/loop0", std::nullopt);
  }
  void classify() {
    QFETCH(QString, mountPoint);
    QFETCH(QString, fsType);
    QFETCH(QString, device);
    QFETCH(std::optional<Type>, type);
    QCOMPARE(TDriveComboBox::Classify({mountPoint.toStdString(), fsType.toStdString(), device.toStdString(), ""}),
             type);
  }

  void entryText_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::newRow("labelled, case kept") << int(Type::Fixed) << "System" << "/data [System]";
    QTest::newRow("no label, no brackets") << int(Type::Fixed) << "" << "/data";
    QTest::newRow("network shows its source") << int(Type::Remote) << "x" << "/data: server:/export";
    QTest::newRow("removable shows its mount point") << int(Type::Removable) << "STICK" << "/data";
  }
  void entryText() {
    QFETCH(int, type);
    QFETCH(QString, label);
    QFETCH(QString, text);
    Volume volume{"/data", "x", "server:/export", label.toStdString()};
    QCOMPARE(QString::fromStdString(TDriveComboBox::EntryText(static_cast<Type>(type), volume)), text);
  }

  // Picking volumes; the volumes are network mounts at temporary folders, so they are offered.
  void picking() {
    testsupport::TempFolder top;
    const std::string a = top / "a", b = top / "b", missing = top / "missing";
    ::mkdir(a.c_str(), 0755);
    ::mkdir((a + "/sub").c_str(), 0755);
    ::mkdir(b.c_str(), 0755);
    testsupport::writeFile(b + "/b.bmp", std::string("x"));
    testsupport::CurrentFolder current(a + "/sub");

    TFileListBox files;
    files.setMask("*.bmp");
    files.ReadFileNames();
    TDirectoryListBox dirs;
    dirs.setFileList(&files);
    dirs.BuildList();
    TDriveComboBox drives;
    drives.setDirList(&dirs);
    drives.setVolumes({{"/", "ext4", "/dev/sda1", ""}, {b, "nfs", "server:/b", ""},
                       {a, "nfs", "server:/a", ""}, {missing, "nfs", "server:/m", ""}});
    auto indexOf = [&](const std::string& at) {
      for (int i = 0; i < drives.VolumeCount(); ++i) {
        if (drives.MountPointAt(i) == at) return i;
      }
      return -1;
    };
    QCOMPARE(drives.Drive(), a);  // the volume holding the start folder
    QCOMPARE(drives.currentIndex(), indexOf(a));
    QCOMPARE(drives.itemText(indexOf(b)), QString::fromStdString(b + ": server:/b"));

    int changes = 0;
    files.OnChange = [&](QObject*) { ++changes; };
    drives.Pick(indexOf(b));
    QCOMPARE(widgets::GetCurrentDir(), b);
    QCOMPARE(dirs.Directory(), b);
    QCOMPARE(files.Items(), std::vector<std::string>{"b.bmp"});
    QCOMPARE(changes, 1);
    drives.Pick(indexOf(b));  // the same volume again
    QCOMPARE(changes, 1);
    drives.Pick(indexOf("/"));  // a volume opens at its mount point
    QCOMPARE(dirs.Directory(), std::string("/"));
    QCOMPARE(files.Directory(), std::string("/"));
  }

  void failedPickKeepsTheLists() {
    testsupport::TempFolder top;
    const std::string a = top / "a", missing = top / "missing";
    ::mkdir(a.c_str(), 0755);
    ::mkdir((a + "/sub").c_str(), 0755);
    testsupport::CurrentFolder current(a + "/sub");
    TFileListBox files;
    files.ReadFileNames();
    TDirectoryListBox dirs;
    dirs.setFileList(&files);
    dirs.BuildList();
    TDriveComboBox drives;
    drives.setDirList(&dirs);
    drives.setVolumes({{a, "nfs", "server:/a", ""}, {missing, "nfs", "server:/m", ""}});
    drives.show();
    QVERIFY(QTest::qWaitForWindowExposed(&drives));

    testsupport::ModalBoxCatcher catcher;
    QTest::keyClick(&drives, Qt::Key_Down);  // through the control's own signal
    QCOMPARE(catcher.texts(), QStringList{"File not found."});
    QCOMPARE(drives.Drive(), missing);  // the selector shows the picked volume
    QCOMPARE(dirs.Directory(), a + "/sub");
    QCOMPARE(files.Directory(), a + "/sub");
    QCOMPARE(widgets::GetCurrentDir(), a + "/sub");

    // Back to the volume of the folder shown: the selector comes in line, the folder stays.
    QTest::keyClick(&drives, Qt::Key_Up);
    QCOMPARE(drives.Drive(), a);
    QCOMPARE(dirs.Directory(), a + "/sub");
    QCOMPARE(catcher.boxes.size(), std::size_t{1});
  }
};

QTEST_MAIN(DriveComboBoxTest)
#include "DriveComboBoxTest.moc"
