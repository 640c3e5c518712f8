// Placeholder translation unit; the library sources live beside it.
