"""The floor of each pass: the fewest host calls that lowering or annotating a
module obliges the pass to make, issued from a plain Python loop. A pass
that costs 1.0x its floor does nothing beyond what the host makes it do.

Each module here holds one pass's floor and offers ``prepare(pass_module,
source, stage)``, which does beforehand whatever the floor needs to know of
the module (untimed) and gives ``bind(module)``; that gives the action to time
over a module that the pipeline has prepared for the pass. `counting` counts
the host calls of an action by kind, for the pass and its floor alike.
"""
