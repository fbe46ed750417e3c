// The drive selector: what picking a volume does (sys::OfferedVolumes chooses the volumes).

#include <sys/stat.h>

#include <QtTest>
#include <memory>

#include "ModalBoxCatcher.h"
#include "platform/sys/CurrentDirectory.h"
#include "platform/widgets/DirectoryListBox.h"
#include "platform/widgets/DriveComboBox.h"
#include "platform/widgets/FileListBox.h"
#include "support/TempFolder.h"

class DriveComboBoxTest : public QObject {
  Q_OBJECT

 private slots:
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
    drives.setVolumes({{"/", "ext4", "/dev/sda1", ""},
                       {b, "nfs", "server:/b", ""},
                       {a, "nfs", "server:/a", ""},
                       {missing, "nfs", "server:/m", ""}});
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
    QCOMPARE(sys::GetCurrentDir(), b);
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
    QCOMPARE(sys::GetCurrentDir(), a + "/sub");

    // Back to the volume of the folder shown: the selector comes in line, the folder stays.
    QTest::keyClick(&drives, Qt::Key_Up);
    QCOMPARE(drives.Drive(), a);
    QCOMPARE(dirs.Directory(), a + "/sub");
    QCOMPARE(catcher.boxes.size(), std::size_t{1});
  }
};

QTEST_MAIN(DriveComboBoxTest)
#include "DriveComboBoxTest.moc"
