#pragma once
// What assistive technologies (a screen reader over AT-SPI) are told of our own controls, where
// Qt's defaults for their base classes say too little or the wrong thing: the form is a frame,
// a panel a panel, the image control an image named after the file it shows, the drive selector
// a combo box named by its label, and the paint box, which only draws what its owner draws over
// other controls, is left out.

namespace widgets {

// Makes Qt ask us first for the interfaces of our controls. Idempotent; each of those controls
// calls it as it is made, before anything can have asked for its interface.
void UseOurAccessibleInterfaces();

}  // namespace widgets
