export { BgmDialog } from './BgmDialog';
export { PackagingDialog } from './PackagingDialog';
export { bgmPill, packagingPill, type BgmLibrary, type PackagingLibrary } from './library';
