#pragma once

#include "config/Settings.h"

#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

// Points the settings store at a fresh file in a temporary folder for the lifetime of the object.
class TempSettings
{
public:
    TempSettings() { Quillon::Config::setSettingsFilePath(path()); }
    ~TempSettings() { Quillon::Config::setSettingsFilePath(QString()); }

    QString path() const { return m_dir.filePath("Orvane.ini"); }
    bool exists() const { return QFileInfo::exists(path()); }

    // Writes a raw value, as a user editing the file by hand would.
    void put(const QString& group, const QString& key, const QVariant& value) const
    {
        QSettings settings(path(), QSettings::IniFormat);
        settings.setValue(group + "/" + key, value);
    }

    QVariant get(const QString& group, const QString& key) const
    {
        QSettings settings(path(), QSettings::IniFormat);
        return settings.value(group + "/" + key);
    }

private:
    QTemporaryDir m_dir;
};
