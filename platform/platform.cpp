// Placeholder translation unit; the platform services live beside it.
namespace platform {}
