#pragma once

#include "tasks/DiffIgnore.h"
#include "tasks/FileDiff.h"
#include "tasks/Task.h"

#include <QMetaType>
#include <QString>

#include <filesystem>
#include <memory>
#include <vector>

namespace Quillon {

// One line of a folder comparison: an instance on one side only, a pair that differs, a second file of an
// instance in one tree, or a file that could not be read.
struct FolderDiffEntry
{
    enum class Kind
    {
        OnlyLeft,
        OnlyRight,
        Changed,
        DuplicateLeft,  // leftFile holds an instance that an earlier file of the left tree holds too
        DuplicateRight, // the same in the right tree (rightFile)
        Unreadable      // a file or folder of either tree that could not be read; message says why
    };

    Kind kind = Kind::Changed;
    QString sopInstanceUid;
    // As the walk found them: the chosen folder joined with the file's path in it. Empty on a side where the
    // entry has no file.
    QString leftFile;
    QString rightFile;
    // Of a changed pair: its counts, and its differences when the job keeps them (those the ignore list
    // covers among them, flagged).
    DiffCounts counts;
    std::vector<ElementDifference> differences;
    QString message;
};

// The verdict on two folders: the instances of both, by what became of them.
struct FolderDiffCounts
{
    int identical = 0; // pairs without a difference that counts
    int different = 0;
    int onlyLeft = 0;
    int onlyRight = 0;
    int duplicates = 0; // second and later files of an instance, both trees together
    int unreadable = 0;

    bool identicalTrees() const { return different == 0 && onlyLeft == 0 && onlyRight == 0; }
};

// "3 pairs identical, 1 different, 1 only in A, 2 only in B", followed by ", 1 duplicate" and ", 1
// unreadable" when there are any.
QString folderDiffSummary(const FolderDiffCounts& counts, const QString& leftName, const QString& rightName);

struct FolderDiff
{
    // Every entry, ordered by SOP Instance UID (the unreadable ones, without a UID, first), and for one UID
    // by kind in the order of FolderDiffEntry::Kind. Identical pairs have no entry; they are counted.
    std::vector<FolderDiffEntry> entries;
    FolderDiffCounts counts;
};

// Compares two folders instance by instance, whatever their layouts: every regular file of each tree
// (tasks/FileWalk) is taken for the instance its SOP Instance UID names, read from the meta header alone
// where it can be (dicom/FileLoad readMetaKey) and else from the start of the data set. Instances are paired
// by UID; each pair is compared as compareFiles does (without the aligned dumps). A UID that a tree holds in
// more than one file is compared with the first of them in path order; the others are listed as duplicates.
// Files are read and pairs compared on two threads.
//
// Stop: the job ends within a file's time, emitting neither diffSucceeded nor diffFailed.
class FolderDiffTask : public Task
{
    Q_OBJECT

public:
    enum Phase
    {
        Reading = 0,  // taking the UIDs of the files; done is the count of files, total is 0 while walking
        Comparing = 1 // comparing the pairs; done of total
    };

    // keepDifferences: keep each changed pair's differences in its entry, not only its counts.
    FolderDiffTask(std::filesystem::path left, std::filesystem::path right, DiffIgnoreList ignore,
                   bool keepDifferences);

    void run() override;

signals:
    // Now and then while the job runs, at most every 100 ms.
    void progress(int phase, int done, int total);
    void diffSucceeded(std::shared_ptr<const Quillon::FolderDiff> diff);
    // One of the chosen paths is no folder, or the job itself failed; nothing was compared.
    void diffFailed(QString message);

private:
    const std::filesystem::path m_left;
    const std::filesystem::path m_right;
    const DiffIgnoreList m_ignore;
    const bool m_keepDifferences;
};

} // namespace Quillon

Q_DECLARE_METATYPE(std::shared_ptr<const Quillon::FolderDiff>)
