"""Stand-ins for methods of a pass class, for tests that replace one and check
that a run calls the replacement."""


def recording(cls, name, calls):
    """A function to put in place of ``cls.<name>``: it appends ``name`` to
    ``calls`` and then calls the method as ``cls`` defines it now."""
    original = getattr(cls, name)

    def replacement(self, *args, **kwargs):
        calls.append(name)
        return original(self, *args, **kwargs)

    return replacement
