#pragma once

#include <stdexcept>
#include <string>

namespace Quillon::Dicom {

// The one exception type of the DICOM layer; its message says in words what failed.
class Exception : public std::runtime_error
{
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    explicit Exception(const char* message) : std::runtime_error(message) {}
};

} // namespace Quillon::Dicom
