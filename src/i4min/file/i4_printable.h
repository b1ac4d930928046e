#pragma once

class i4_file;

// Something that prints itself as text; the formatter's %I conversion calls
// print with the stream being written.
class i4_printable {
public:
    virtual ~i4_printable() = default;
    virtual void print(i4_file* out) const = 0;
};
