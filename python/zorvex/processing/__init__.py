"""zorvex.processing subpackage."""
