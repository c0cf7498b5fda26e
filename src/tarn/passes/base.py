"""The pass framework: a pass has a ``name``, a ``stage`` and ``run``."""

import abc
import enum


class PassStage(enum.Enum):
    PRE_ANALYSIS = "pre_analysis"
    POST_ANALYSIS = "post_analysis"


class PassContext:
    """What the pipeline hands every pass beside the module."""

    def __init__(self, module_name="__main__", options=None):
        self.module_name = module_name
        self.options = dict(options or {})


class BasePass(abc.ABC):
    name = None
    stage = None

    def __init__(self):
        pass

    @abc.abstractmethod
    def run(self, ir_module, context):
        """Rewrite or annotate ``ir_module`` in place and return it."""
