#pragma once

#include <QString>

namespace Quillon {

// The tools of the program. Help has a name but no page.
enum class Tool
{
    Dump = 0,
    Echo = 1,
    Find = 2,
    Help = 3,
    Store = 4,
    StorageCommitment = 5,
    Receive = 6
};

// Display name of a tool; a value outside the enumeration gives "Dump".
QString toolName(Tool tool);

// The tool whose display name equals the text exactly; any other text gives StorageCommitment.
Tool toolFromName(const QString& name);

// Find query level: the Modality Worklist, Patient Root at the patient level, and Study Root at the study,
// series and image levels.
enum class QueryLevel
{
    Worklist = 0,
    Patient = 1,
    Study = 2,
    Series = 3,
    Image = 4
};

// Where the storage commitment result is awaited.
enum class ResultChannel
{
    SameAssociation = 0,
    NewAssociation = 1
};

} // namespace Quillon
