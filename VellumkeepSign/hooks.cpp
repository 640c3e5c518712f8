// Placeholder; the front end's sources live beside it.
