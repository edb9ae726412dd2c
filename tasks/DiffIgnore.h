#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace Quillon {

// What a diff leaves out of its verdict: single tags ("0010,0010"), whole groups ("0002,xxxx") and every
// private element ("private": odd groups, their creators included). An ignored element is still compared and
// still aligned; its differences are counted apart and do not make two files different. A rule covers the
// element wherever it stands, in the data set, the meta header or a sequence item, and an ignored sequence
// covers everything inside it.
class DiffIgnoreList
{
public:
    DiffIgnoreList() = default;

    // Reads the rules as the user writes them: "gggg,eeee" or "(gggg,eeee)" in hexadecimal digits,
    // "gggg,xxxx" for a group, "private"; case and surrounding spaces do not count. Nothing when an entry is
    // none of these; error then names it.
    static std::optional<DiffIgnoreList> parse(const QStringList& entries, QString* error = nullptr);

    bool ignores(const DcmTagKey& tag) const;
    bool isEmpty() const { return m_tags.empty() && m_groups.empty() && !m_private; }
    // The rules in the form parse reads, one per entry, each once, in the order given.
    const QStringList& entries() const { return m_entries; }

private:
    std::vector<DcmTagKey> m_tags;
    std::vector<Uint16> m_groups;
    bool m_private = false;
    QStringList m_entries;
};

} // namespace Quillon
