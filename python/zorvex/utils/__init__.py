"""zorvex.utils subpackage."""
