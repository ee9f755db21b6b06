// Starting the toolkit (Lumora's window, LumServer's tray) and the C locale for what we write.
#pragma once

namespace lum {

// True when the environment names a display to show a window on.
bool HasGraphicalSession();
// The toolkit sets the locale from the environment; numbers ("%.8f"), collation and time texts
// go back to the C locale so the catalogue, the logs and sort orders stay as they are. Character
// classes and messages keep the user's locale, which the toolkit needs for its text.
void KeepCLocaleForData();
// Starts the toolkit on this thread (the dialog thread) and puts the data locale back; false
// when the display cannot be opened. StopToolkit undoes it.
bool StartToolkit(int argc, char** argv);
void StopToolkit();

}  // namespace lum
