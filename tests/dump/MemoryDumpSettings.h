/*
 * Implements the settings interface over plain public fields, so a test can preset a value or
 * inspect what was stored without the accessors. Each setter replaces the whole value, lists
 * included, and nothing outlives the object.
 */
#pragma once

#include "config/ISettings.h"

// The Dump tool's settings held in memory.
class MemoryDumpSettings : public Quillon::IDumpSettings
{
public:
    int dumpModeIndex() const override { return modeIndex; }
    void setDumpModeIndex(int index) override { modeIndex = index; }
    QString lastDumpPath() const override { return lastPath; }
    void setLastDumpPath(const QString& path) override { lastPath = path; }
    QStringList dumpTags() const override { return tags; }
    void setDumpTags(const QStringList& list) override { tags = list; }
    QStringList diffIgnore() const override { return ignore; }
    void setDiffIgnore(const QStringList& entries) override { ignore = entries; }

    int modeIndex = 0;
    QString lastPath;
    QStringList tags;
    QStringList ignore;
};
