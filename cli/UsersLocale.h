#pragma once
// The parts of the user's locale the converter uses: the system's messages and the character
// set they are written in, the digits' grouping and decimal point, and the order of names. Each
// part is a file of its own to load (a locale outside the archive, such as C.UTF-8, is five
// system calls a part and a look through the aliases), so a run takes a part only once it
// needs it, or all of them before anything goes side by side: setlocale() is not to be called
// while another thread may be reading the locale.

namespace cli {

// Takes every part not taken yet (the order of names only with `collation`). Called on the
// main thread before threads that may write messages begin.
void TakeUsersLocale(bool collation = true);

// The system's messages and their character set, before the first system message is made.
void TakeUsersMessages();

// The digits' grouping and decimal point, before the first number is written.
void TakeUsersNumbers();

}  // namespace cli
