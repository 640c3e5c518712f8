// The front end library; its parts live beside this file.
