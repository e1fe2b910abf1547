#ifndef VQX_GROUPWISE_ANALYZEIMAGEIO_H
#define VQX_GROUPWISE_ANALYZEIMAGEIO_H

// Analyze 7.5 header/image pairs through the toolkit's NIfTI plug-in: it reads
// Analyze files without the deprecation warning and writes ".hdr"/".img" names
// as Analyze 7.5 (not as NIfTI-1 pairs). NIfTI files are left to the NIfTI
// plug-in.

#include "itkNiftiImageIO.h"
#include "itkObjectFactoryBase.h"

namespace groupwise
{

class AnalyzeImageIO : public itk::NiftiImageIO
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AnalyzeImageIO);
  using Self = AnalyzeImageIO;
  using Superclass = itk::NiftiImageIO;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);
  itkTypeMacro(AnalyzeImageIO, NiftiImageIO);

  /** True for Analyze 7.5 files only (not for NIfTI-1 pairs). */
  bool CanReadFile(const char * fileName) override;
  /** True for names ending ".hdr" or ".img". */
  bool CanWriteFile(const char * fileName) override;

protected:
  AnalyzeImageIO();
  ~AnalyzeImageIO() override = default;
  bool GetUseLegacyModeForTwoFileWriting() const override { return true; }
};

class AnalyzeImageIOFactory : public itk::ObjectFactoryBase
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AnalyzeImageIOFactory);
  using Self = AnalyzeImageIOFactory;
  using Superclass = itk::ObjectFactoryBase;
  using Pointer = itk::SmartPointer<Self>;

  itkFactorylessNewMacro(Self);
  itkTypeMacro(AnalyzeImageIOFactory, ObjectFactoryBase);

  const char * GetITKSourceVersion() const override;
  const char * GetDescription() const override;

protected:
  AnalyzeImageIOFactory();
  ~AnalyzeImageIOFactory() override = default;
};

/** Puts the Analyze plug-in before all others (once per process). */
void registerAnalyzeImageIO();

} // namespace groupwise

#endif
