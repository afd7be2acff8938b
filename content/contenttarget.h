#pragma once

// What Find and Save ask of the area that shows the Content store, in positions of its layout
// (as shown): where the caret is, to select a range and bring it on screen, and to paint
// again (Find's marks changed). They read the store and the layout themselves.

#include <cstdint>

namespace drelmon {

class ContentTarget
{
public:
    virtual ~ContentTarget() = default;
    virtual std::uint64_t caretPosition() const = 0;
    virtual void selectRange(std::uint64_t start, std::uint64_t end) = 0;
    virtual void requestRepaint() = 0;
};

} // namespace drelmon
